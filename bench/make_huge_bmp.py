#!/usr/bin/env python3
"""make_huge_bmp.py MOSAIC.ppm WIDTH HEIGHT OUT.bmp

Writes a bottom-up 24-bit BMP of WIDTH x HEIGHT pixels that tiles the 8-bit binary PPM MOSAIC,
row by row, so it streams: memory holds the mosaic tiled to
the width (about 0.9 GB for 98304 columns), whatever the height. The file is
written under OUT.bmp.tmp and renamed when complete; pages already written are dropped from the
page cache as it goes, so making a file larger than memory does not push everything else out.
"""
import os
import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        sys.exit(f"{path}: not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    rgb = data[pos:pos + 3 * width * height]
    bgr = bytearray(len(rgb))
    bgr[0::3], bgr[1::3], bgr[2::3] = rgb[2::3], rgb[1::3], rgb[0::3]
    return width, height, bytes(bgr)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    mosaic_path, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    mw, mh, pixels = read_ppm(mosaic_path)
    row_size = 3 * width + width % 4
    padding = bytes(row_size - 3 * width)
    offset = 54
    # Sizes past 4 GiB do not fit their fields: bfSize keeps its low 32 bits (readers take the
    # file's own size) and biSizeImage is 0, which uncompressed bitmaps allow.
    image_size = row_size * height
    header = b"BM" + ((offset + image_size) & 0xFFFFFFFF).to_bytes(4, "little") + bytes(4)
    header += offset.to_bytes(4, "little") + (40).to_bytes(4, "little")
    header += width.to_bytes(4, "little", signed=True) + height.to_bytes(4, "little", signed=True)
    header += (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(4)
    header += (image_size if image_size < 1 << 32 else 0).to_bytes(4, "little") + bytes(16)
    repeats = -(-width // mw)
    tmp = out + ".tmp"
    with open(tmp, "wb", buffering=0) as f:
        f.write(header)
        written = len(header)
        dropped = 0
        batch = []
        rows = {}  # the tiled rows of the mosaic, made once each
        for file_row in range(height):
            mosaic_row = (height - 1 - file_row) % mh
            if mosaic_row not in rows:
                source = pixels[3 * mw * mosaic_row:3 * mw * (mosaic_row + 1)]
                rows[mosaic_row] = (source * repeats)[:3 * width] + padding
            batch.append(rows[mosaic_row])
            if len(batch) * row_size >= 64 << 20 or file_row == height - 1:
                chunk = b"".join(batch)
                batch = []
                f.write(chunk)
                written += len(chunk)
                if written - dropped >= 1 << 30 or file_row == height - 1:
                    os.fdatasync(f.fileno())
                    os.posix_fadvise(f.fileno(), dropped, written - dropped,
                                     os.POSIX_FADV_DONTNEED)
                    dropped = written
    os.rename(tmp, out)


if __name__ == "__main__":
    main()

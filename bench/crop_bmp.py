#!/usr/bin/env python3
"""crop_bmp.py SOURCE.bmp HEIGHT OUT.bmp

Writes the top HEIGHT rows of the bottom-up, uncompressed 24-bit BMP SOURCE, at its full width,
as a BMP of its own: a strip with the source's very pixels. A bottom-up file keeps the image's
top rows at its end, so the strip's pixels are the last HEIGHT rows of the file, one contiguous
range, copied by the kernel (copy_file_range) without passing through this process. The file is
written under OUT.bmp.tmp and renamed when complete; pages already written are dropped from the
page cache as it goes, as make_huge_bmp.py does, so that a strip of gigabytes does not push the
other sources out.
"""
import os
import struct
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, height, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(source, "rb") as f:
        header = f.read(54)
    if len(header) < 54 or header[:2] != b"BM":
        sys.exit(f"{source}: not a BMP")
    offset, = struct.unpack_from("<I", header, 10)
    info_size, width, source_height, planes, bits, compression = struct.unpack_from(
        "<IiiHHI", header, 14)
    # A top-down file (negative height) or a palette, bit fields or compression would need
    # other copying than one byte range; the benchmarks' sources are none of these.
    if info_size < 40 or bits != 24 or compression != 0 or source_height <= 0 or width <= 0:
        sys.exit(f"{source}: not an uncompressed, bottom-up 24-bit BMP")
    if not 0 < height <= source_height:
        sys.exit(f"HEIGHT must be 1 to {source_height}")
    row_size = (3 * width + 3) // 4 * 4
    image_size = row_size * height
    if os.path.getsize(source) < offset + row_size * source_height:
        sys.exit(f"{source}: shorter than its header says")
    with open(source, "rb") as f:
        prefix = bytearray(f.read(offset))
    # Sizes past 4 GiB do not fit their fields: bfSize keeps its low 32 bits and biSizeImage is
    # 0, as make_huge_bmp.py writes them.
    struct.pack_into("<I", prefix, 2, (offset + image_size) & 0xFFFFFFFF)
    struct.pack_into("<i", prefix, 22, height)
    struct.pack_into("<I", prefix, 34, image_size if image_size < 1 << 32 else 0)
    tmp = out + ".tmp"
    with open(source, "rb") as src, open(tmp, "wb", buffering=0) as dst:
        dst.write(prefix)
        position = offset + row_size * (source_height - height)
        end = position + image_size
        written = dropped = len(prefix)
        while position < end:
            copied = os.copy_file_range(src.fileno(), dst.fileno(), min(end - position, 64 << 20),
                                        position)
            if copied <= 0:
                sys.exit(f"{source}: copy stopped at byte {position}")
            position += copied
            written += copied
            if written - dropped >= 1 << 30 or position == end:
                os.fdatasync(dst.fileno())
                os.posix_fadvise(dst.fileno(), dropped, written - dropped, os.POSIX_FADV_DONTNEED)
                dropped = written
    os.rename(tmp, out)


if __name__ == "__main__":
    main()

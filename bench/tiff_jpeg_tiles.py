#!/usr/bin/env python3
"""tiff_jpeg_tiles.py FILE.tif

Says how the JPEG tiles of a classic or Big TIFF are coded, from the bytes themselves rather than
the tags: the markers of directory 0's JPEGTables stream and of its first tile, each frame
component's sampling factors (2x2,1x1,1x1 is 4:2:0), the quality that libjpeg's scaling of the
standard luminance table gives the first quantisation table (None if it is no scaled standard
table), the tiles' mean size, and how many bytes of tables (DQT, DHT, APPn, COM) the tiles of
every directory carry themselves, which a JPEGTables tag shared by all tiles makes unneeded. The
bench scripts use it to compare pyramidal TIFFs of different writers on equal terms.
"""
import struct
import sys

STANDARD_LUMINANCE = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27,
    20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58,
    59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]
MARKERS = {0xC0: "SOF0", 0xC1: "SOF1", 0xC2: "SOF2", 0xC4: "DHT", 0xD8: "SOI", 0xD9: "EOI",
           0xDA: "SOS", 0xDB: "DQT", 0xDD: "DRI", 0xE0: "APP0", 0xEE: "APP14", 0xFE: "COM"}
TABLE_MARKERS = {0xC4, 0xDB, 0xDD, 0xFE} | set(range(0xE0, 0xF0))
TYPE_SIZES = {1: 1, 3: 2, 4: 4, 7: 1, 16: 8}
TYPE_CODES = {1: "B", 3: "H", 4: "I", 7: "B", 16: "Q"}


def directories(data):
    """The tags of each directory of the main chain, each tag's values as a list."""
    order = "<" if data[:2] == b"II" else ">"
    big = struct.unpack(order + "H", data[2:4])[0] == 43
    word = "Q" if big else "I"
    offset = struct.unpack_from(order + word, data, 8 if big else 4)[0]
    while offset:
        count_format, entry_size, inline_size = ("Q", 20, 8) if big else ("H", 12, 4)
        count = struct.unpack_from(order + count_format, data, offset)[0]
        entries = offset + (8 if big else 2)
        tags = {}
        for i in range(count):
            at = entries + i * entry_size
            tag, kind = struct.unpack_from(order + "HH", data, at)
            number = struct.unpack_from(order + word, data, at + 4)[0]
            value_at = at + (12 if big else 8)
            if TYPE_SIZES.get(kind, 1) * number > inline_size:
                value_at = struct.unpack_from(order + word, data, value_at)[0]
            tags[tag] = list(struct.unpack_from(order + TYPE_CODES.get(kind, "B") * number, data,
                                                value_at))
        yield tags
        offset = struct.unpack_from(order + word, data, entries + count * entry_size)[0]


def segments(stream):
    """The markers of a JPEG stream up to its first SOS, with their payloads."""
    pos = 0
    while pos + 1 < len(stream) and stream[pos] == 0xFF:
        marker = stream[pos + 1]
        if marker in (0xD8, 0xD9):
            yield marker, b""
            pos += 2
            continue
        length = struct.unpack_from(">H", stream, pos + 2)[0]
        yield marker, stream[pos + 4:pos + 2 + length]
        if marker == 0xDA:
            return
        pos += 2 + length


def quality_of(table):
    natural = [0] * 64
    for k, value in enumerate(table):
        natural[ZIGZAG[k]] = value
    for quality in range(1, 101):
        scale = 5000 // quality if quality < 50 else 200 - quality * 2
        if natural == [min(255, max(1, (v * scale + 50) // 100)) for v in STANDARD_LUMINANCE]:
            return quality
    return None


def describe(stream):
    """The stream's marker names, its components' sampling and its luminance table's quality."""
    names, sampling, quality = [], None, None
    for marker, payload in segments(stream):
        names.append(MARKERS.get(marker, hex(marker)))
        if marker in (0xC0, 0xC1, 0xC2):
            sampling = ",".join(f"{payload[7 + 3 * i] >> 4}x{payload[7 + 3 * i] & 15}"
                                for i in range(payload[5]))
        if marker == 0xDB and quality is None and payload[0] >> 4 == 0:
            quality = quality_of(list(payload[1:65]))
    return names, sampling, quality


def table_bytes(stream):
    """The bytes of the table segments (marker and length included) before the stream's SOS."""
    return sum(4 + len(payload) for marker, payload in segments(stream) if marker in TABLE_MARKERS)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    found = list(directories(data))
    tiles = in_tiles = 0
    for tags in found:
        for offset, count in zip(tags[324], tags[325]):
            tiles += 1
            in_tiles += table_bytes(data[offset:offset + min(count, 4096)])
    offsets, counts = found[0][324], found[0][325]
    table_markers, _, table_quality = describe(bytes(found[0].get(347, [])))
    tile_markers, sampling, tile_quality = describe(data[offsets[0]:offsets[0] + counts[0]])
    print(f"{len(found)} directories, {tiles} tiles; directory 0: {len(offsets)} tiles of"
          f" {sum(counts) / len(counts):.0f} bytes on average, JPEGTables"
          f" {' '.join(table_markers) or 'none'}, first tile {' '.join(tile_markers)}, sampling"
          f" {sampling}, quality {table_quality or tile_quality}; tables inside the tiles:"
          f" {in_tiles} bytes in all ({in_tiles / tiles:.0f} a tile)")


if __name__ == "__main__":
    main()

"""Files the source tests make their oracles and damaged inputs with."""

import struct
import zlib


def blend(alpha, colour, background):
    """A colour of the given alpha over the background, as the readers blend it."""
    return (alpha * colour + (255 - alpha) * background + 127) // 255


def write_bmp(path, rgb, width, height):
    """A 24-bit bottom-up BMP of rgb (red, green, blue bytes, rows from the top)."""
    row = (3 * width + 3) & ~3
    pixels = bytearray()
    for y in range(height - 1, -1, -1):
        line = bytearray(rgb[3 * width * y:3 * width * (y + 1)])
        line[0::3], line[2::3] = line[2::3], line[0::3]
        pixels += line + b"\0" * (row - 3 * width)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + info + pixels)


def png_chunk(kind, body, crc_flip=0):
    """A PNG chunk; crc_flip spoils its CRC."""
    crc = (zlib.crc32(kind + body) ^ crc_flip) & 0xFFFFFFFF
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)

#!/usr/bin/python3
"""The pyramidal TIFF of --layout tiff, judged by independent readers. Two sources are made here, a
1000 x 700 Deflate-tiled TIFF written by vips and a 300 x 2100 JPEG written by Pillow (a smooth
gradient with noise, so that every tile's bytes are its own, and sizes whose edges cut tiles at
every level), and each is cut into a TIFF and into a Deep Zoom pyramid.
- libtiff (tiffinfo, tiffdump and libtiff.so itself): every directory's tags, the levels in the main
  chain with no SubIFDs, Classic TIFF unless --bigtiff; the IFDs and the tile arrays before the
  first tile; each tile an abbreviated baseline 4:2:0 JPEG stream under the shared JPEGTables, at
  quality 90; --bigtiff's tiles the same bytes as the classic file's.
- Pixels: every tile of every level decoded by libtiff's own JPEG codec equals the Deep Zoom tile of
  the same level and place (interior tiles wholly, edge tiles away from the image's last 16
  pixels); it is within JPEG's loss of the tile computed here from the source (halved, the empty
  colour past the image's edge), and its blocks outside the image are the empty colour.
- vips, GDAL, OpenSlide and iipsrv (IIIF, through FastCGI on loopback) read the same levels and the
  same pixels, within the stated bounds of their own decoding or re-encoding.
- Every option: --viewer, --resume after SIGKILL, parts in reverse order then --gather give the
  same files byte for byte, and no file takes the final name before it is whole; a full disk (a
  tmpfs mounted here, as root) leaves no file under the final name, and --resume finishes it once
  there is room; the output never replaces the source.
- WebP tiles (--tile-format webp), for both sources: the tags of WebP (Compression 50001, RGB with
  an unassociated alpha, which geotiff.js needs, no JPEGTables or YCbCr fields) in every
  directory, as tiffdump and tiffinfo read them; every tile a RIFF file of one VP8 chunk and
  nothing else, of the tile's full size, that libtiff's WebP codec decodes to exactly what dwebp
  makes of the same bytes, and opaque; an interior tile the same bytes as the
  WebP Deep Zoom pyramid's tile of that place, every tile within WEBP_PSNR of the tile computed
  here, and its part outside the image within WEBP_FLAT of the empty colour; vips, GDAL,
  OpenSlide and iipsrv read the same levels and pixels; resume after SIGKILL and 4 parts with a
  gather give one run's file.

Usage: tiff_test.py ZENTROVA_CLI"""

import ctypes
import io
import json
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import numpy
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folders import same_folders  # noqa: E402
from failures import Failures  # noqa: E402
from halving import halve  # noqa: E402
from quality import psnr  # noqa: E402

TILE = 256
IIPSRV = "/usr/lib/iipimage-server/iipsrv.fcgi"
DEFAULT_EMPTY = (0xC0, 0xC0, 0xC0)


class Source:
    """One source image, the options every run of it takes and the empty colour they give."""

    def __init__(self, path, pixels, options, empty):
        self.path, self.pixels = path, pixels
        self.height, self.width = pixels.shape[:2]
        self.options, self.empty = options, empty
        self.stem = os.path.splitext(os.path.basename(path))[0]
        self.name = os.path.basename(path)


def photograph(width, height, seed):
    """A smooth gradient with gentle waves and noise: photographic enough that JPEG neither keeps
    it exactly nor gives two tiles the same bytes."""
    y, x = numpy.mgrid[0:height, 0:width].astype(float)
    rgb = numpy.stack([40 + 150 * x / width + 20 * numpy.sin(y / 37),
                       30 + 170 * y / height,
                       200 - 120 * (x + y) / (width + height) + 25 * numpy.cos(x / 53)], axis=2)
    rgb += numpy.random.default_rng(seed).normal(0, 6, rgb.shape)
    return numpy.clip(rgb, 0, 255).astype(numpy.uint8)


def make_sources(folder):
    """A Deflate-tiled TIFF by vips and a JPEG by Pillow, each with the pixels zentrova-cli reads
    from it: the TIFF's are lossless; the JPEG's are djpeg's, whose decoding ours equals."""
    pixels = photograph(1000, 700, 1)
    png = os.path.join(folder, "made.png")
    Image.fromarray(pixels).save(png)
    tiff = os.path.join(folder, "photo.tif")
    run("vips", "tiffsave", png, tiff, "--tile", "--tile-width", "128", "--tile-height", "128",
        "--compression", "deflate")
    os.remove(png)
    jpeg = os.path.join(folder, "tall.jpg")
    Image.fromarray(photograph(300, 2100, 2)).save(jpeg, quality=92)
    return [
        Source(tiff, pixels, [], DEFAULT_EMPTY),
        # A coloured empty colour, so that chroma shows it, and a border colour that must not
        # show at all: a TIFF has no frame around the image.
        Source(jpeg, djpeg(jpeg), ["--empty-color", "#2A6FB5", "--border-color", "#FF0000"],
               (0x2A, 0x6F, 0xB5)),
    ]


def run(*args, check=True, **options):
    result = subprocess.run(list(args), capture_output=True, text=True, errors="replace",
                            **options)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.strip()))
    return result


class Cli:
    """zentrova-cli with a HOME of the test's own, so nothing reads or writes the user's."""

    def __init__(self, path, home):
        self.path = path
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env["HOME"] = home

    def command(self, *arguments):
        return [self.path, "-q", "--progress", "none", *arguments]

    def run(self, *arguments, cwd=None):
        return subprocess.run(self.command(*arguments), capture_output=True, text=True,
                              env=self.env, cwd=cwd)

    def tiff(self, source, folder, *options):
        return self.run("--layout", "tiff", *source.options, *options, "-o", folder, source.path)


def tiff_levels(width, height):
    """The directories' sizes: the image, halved with each side rounded up, down to the first
    level that fits one tile."""
    levels = [(width, height)]
    while levels[-1][0] > TILE or levels[-1][1] > TILE:
        levels.append(((levels[-1][0] + 1) // 2, (levels[-1][1] + 1) // 2))
    return levels


def tiles_across(width, height):
    return math.ceil(width / TILE), math.ceil(height / TILE)


def deep_zoom_top(width, height):
    return math.ceil(math.log2(max(width, height)))


def completion_line(source, folder, viewer):
    levels = tiff_levels(source.width, source.height)
    tiles = sum(c * r for c, r in (tiles_across(w, h) for w, h in levels))
    line = "Pyramidal TIFF (tiff): %d tiles in %d levels; %s" % (
        tiles, len(levels), os.path.join(folder, source.stem + ".tif"))
    return line + ("; viewer " + os.path.join(folder, "index.html") if viewer else "")


# --- libtiff ---------------------------------------------------------------------------------

class LibTiff:
    """libtiff.so.6 through ctypes: its own JPEG codec decodes the tiles, as every libtiff-based
    reader would."""

    JPEGCOLORMODE, JPEGCOLORMODE_RGB, JPEGTABLES = 65538, 1, 347
    lib = ctypes.CDLL("libtiff.so.6")
    lib.TIFFOpen.restype = ctypes.c_void_p
    lib.TIFFOpen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.TIFFClose.argtypes = [ctypes.c_void_p]
    lib.TIFFSetDirectory.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.TIFFComputeTile.restype = ctypes.c_uint32
    lib.TIFFComputeTile.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                    ctypes.c_uint32, ctypes.c_uint16]
    lib.TIFFReadEncodedTile.restype = ctypes.c_ssize_t
    lib.TIFFReadEncodedTile.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p,
                                        ctypes.c_ssize_t]
    lib.TIFFReadRawTile.restype = ctypes.c_ssize_t
    lib.TIFFReadRawTile.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p,
                                    ctypes.c_ssize_t]

    def __init__(self, path):
        self.handle = self.lib.TIFFOpen(path.encode(), b"r")
        if not self.handle:
            raise RuntimeError("libtiff cannot open " + path)

    def close(self):
        self.lib.TIFFClose(self.handle)

    def select(self, directory, jpeg=True):
        if not self.lib.TIFFSetDirectory(self.handle, directory):
            raise RuntimeError("libtiff cannot read directory %d" % directory)
        # YCbCr to RGB by libjpeg itself, as TIFF readers ask for it.
        if jpeg:
            self.lib.TIFFSetField(self.handle, ctypes.c_uint32(self.JPEGCOLORMODE),
                                  ctypes.c_int(self.JPEGCOLORMODE_RGB))

    def tile_index(self, column, row):
        return self.lib.TIFFComputeTile(self.handle, column * TILE, row * TILE, 0, 0)

    def decoded_tile(self, column, row, samples=3):
        size = TILE * TILE * samples
        buffer = ctypes.create_string_buffer(size)
        got = self.lib.TIFFReadEncodedTile(self.handle, self.tile_index(column, row), buffer, size)
        if got != size:
            raise RuntimeError("TIFFReadEncodedTile gave %d bytes, not %d" % (got, size))
        return numpy.frombuffer(buffer.raw, numpy.uint8).reshape(TILE, TILE, samples)

    def raw_tile(self, column, row):
        size = 4 << 20
        buffer = ctypes.create_string_buffer(size)
        got = self.lib.TIFFReadRawTile(self.handle, self.tile_index(column, row), buffer, size)
        if got <= 0:
            raise RuntimeError("TIFFReadRawTile failed")
        return buffer.raw[:got]

    def jpeg_tables(self):
        count, data = ctypes.c_uint32(), ctypes.c_void_p()
        if not self.lib.TIFFGetField(self.handle, ctypes.c_uint32(self.JPEGTABLES),
                                     ctypes.byref(count), ctypes.byref(data)):
            return None
        return ctypes.string_at(data, count.value)


def read_tiff_structure(path):
    """The file's header and every IFD of the main chain, walked here from the bytes: where each
    IFD lies and, for every tag, its type, count, where its values lie and whether that is outside
    the entry. tiffdump prints values but not where they are."""
    data = open(path, "rb").read()
    if data[:2] != b"II":
        raise RuntimeError("not a little-endian TIFF: %r" % data[:4])
    version = struct.unpack_from("<H", data, 2)[0]
    big = version == 43
    # Classic: 2-byte entry counts, 12-byte entries, 4-byte offsets; BigTIFF: 8, 20, 8.
    count_format, entry_format, word = ("<Q", "<HHQ", 8) if big else ("<H", "<HHI", 4)
    offset = struct.unpack_from("<Q" if big else "<I", data, 8 if big else 4)[0]
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 16: 8,
             17: 8, 18: 8}
    ifds = []
    while offset and len(ifds) < 64:
        count = struct.unpack_from(count_format, data, offset)[0]
        start = offset + struct.calcsize(count_format)
        entry_size = struct.calcsize(entry_format) + word
        tags = {}
        for k in range(count):
            entry = start + k * entry_size
            tag, kind, values = struct.unpack_from(entry_format, data, entry)
            length = values * sizes.get(kind, 1)
            field = entry + struct.calcsize(entry_format)
            outside = length > word
            at = struct.unpack_from("<Q" if big else "<I", data, field)[0] if outside else field
            tags[tag] = {"kind": kind, "count": values, "at": at, "length": length,
                         "outside": outside}
        end = start + count * entry_size + word
        ifds.append({"offset": offset, "end": end, "tags": tags})
        offset = struct.unpack_from("<Q" if big else "<I", data, end - word)[0]
    return {"version": version, "size": len(data), "ifds": ifds, "data": data}


def array_values(structure, entry):
    form = {3: "H", 4: "I", 16: "Q"}[entry["kind"]]
    return list(struct.unpack_from("<%d%s" % (entry["count"], form), structure["data"],
                                   entry["at"]))


def parse_tiffdump(text):
    """tiffdump's directories: a list of {tag number: (type number, count, values text)}."""
    directories = []
    for line in text.splitlines():
        if line.startswith("Directory "):
            directories.append({})
        elif directories and "(" in line and "<" in line:
            head, values = line.split("<", 1)
            parts = head.replace("(", " ").replace(")", " ").split()
            # "Name (tag) TYPE (type) count<values>"
            # A tag tiffdump has no name for reads "65000 (0xfde8) ...".
            tag, kind, count = int(parts[1], 0), int(parts[3]), int(parts[4])
            directories[-1][tag] = (kind, count, values.rsplit(">", 1)[0])
    return directories


def numbers(text):
    """tiffdump's values as integers, or the text itself when they are not."""
    try:
        return [int(v) for v in text.split()]
    except ValueError:
        return text


# What the tags and tiffinfo say of each tile format's tiles, beside what every directory holds;
# the tags a format must not have.
TILE_FORMATS = {
    "jpeg": {"tags": [(258, [8, 8, 8], "BitsPerSample"), (277, [3], "SamplesPerPixel"),
                      (259, [7], "Compression (JPEG)"), (262, [6], "Photometric (YCbCr)"),
                      (530, [2, 2], "YCbCrSubsampling"),
                      (532, [0, 255, 128, 255, 128, 255], "ReferenceBlackWhite")],
             "info": ["Compression Scheme: JPEG", "Photometric Interpretation: YCbCr",
                      "YCbCr Subsampling: 2, 2", "JPEG Tables: ("],
             "absent": [], "gdal": "COMPRESSION=YCbCr JPEG", "bands": 3},
    "webp": {"tags": [(258, [8, 8, 8, 8], "BitsPerSample"), (277, [4], "SamplesPerPixel"),
                      (338, [2], "ExtraSamples (unassociated alpha)"),
                      (259, [50001], "Compression (WebP)"), (262, [2], "Photometric (RGB)")],
             "info": ["Compression Scheme: WEBP", "Photometric Interpretation: RGB color",
                      "Extra Samples: 1<unassoc-alpha>"],
             "absent": [(347, "JPEGTables"), (530, "YCbCrSubsampling"),
                        (532, "ReferenceBlackWhite"), (317, "Predictor")],
             "gdal": "COMPRESSION=WEBP", "bands": 4},
}


def check_tags(failures, name, path, source, version, bigtiff, tile_format="jpeg"):
    """tiffdump and tiffinfo on every directory, the walk's placement rules and the tile count."""
    kind = TILE_FORMATS[tile_format]
    levels = tiff_levels(source.width, source.height)
    dump = run("tiffdump", "-m", "100000", path, check=False)
    failures.check(dump.returncode == 0 and not dump.stderr.strip(),
                   "%s: tiffdump: %s" % (name, dump.stderr.strip()))
    magic = "Version: 0x2b <BigTIFF>" if bigtiff else "Version: 0x2a <ClassicTIFF>"
    failures.check(magic in dump.stdout, "%s: not %s: %s" % (
        name, magic, dump.stdout.splitlines()[1:2]))
    directories = parse_tiffdump(dump.stdout)
    failures.check(len(directories) == len(levels), "%s: %d directories in the main chain, %d "
                   "levels expected (%s)" % (name, len(directories), len(levels), levels))
    info = run("tiffinfo", path, check=False)
    failures.check(info.returncode == 0 and not info.stderr.strip(),
                   "%s: tiffinfo: %s" % (name, info.stderr.strip()))
    info_directories = info.stdout.split("=== TIFF directory ")[1:]
    failures.check(len(info_directories) == len(levels),
                   "%s: tiffinfo lists %d directories" % (name, len(info_directories)))
    software = "Zentrova " + version
    for d, ((width, height), tags) in enumerate(zip(levels, directories)):
        across, down = tiles_across(width, height)
        where = "%s: directory %d" % (name, d)
        expected = [
            (254, [0 if d == 0 else 1], "NewSubfileType"),
            (256, [width], "ImageWidth"),
            (257, [height], "ImageLength"),
            (322, [TILE], "TileWidth"),
            (323, [TILE], "TileLength"),
        ] + kind["tags"]
        for tag, want, what in expected:
            got = numbers(tags[tag][2]) if tag in tags else None
            failures.check(got == want, "%s: %s is %s, not %s" % (where, what, got, want))
        failures.check(numbers(tags.get(284, (0, 0, "1"))[2]) == [1],
                       "%s: PlanarConfig is not contiguous" % where)
        got_software = tags.get(305, (0, 0, ""))[2].replace("\\0", "")
        failures.check(got_software == software, "%s: Software %r, not %r" % (
            where, got_software, software))
        if tile_format == "jpeg":
            failures.check(347 in tags and tags[347][1] > 0, "%s: no JPEGTables" % where)
        for tag, what in kind["absent"]:
            failures.check(tag not in tags, "%s: has %s" % (where, what))
        for tag, what in ((324, "TileOffsets"), (325, "TileByteCounts")):
            failures.check(tag in tags and tags[tag][1] == across * down, "%s: %s holds %s "
                           "entries, not %d" % (where, what, tags.get(tag, (0, None))[1],
                                                across * down))
        failures.check(330 not in tags, "%s: has SubIFDs: the levels belong in the main chain"
                       % where)
        failures.check(306 not in tags, "%s: has a DateTime: the file must not depend on the "
                       "day it was made" % where)
        if d < len(info_directories):
            text = info_directories[d]
            for line in ["Image Width: %d Image Length: %d" % (width, height),
                         "Tile Width: 256 Tile Length: 256", "Software: " + software] + kind[
                             "info"]:
                failures.check(line in text, "%s: tiffinfo does not say %r" % (where, line))
            failures.check(("reduced-resolution image" in text) == (d > 0),
                           "%s: tiffinfo's subfile type: %s" % (where, [
                               l for l in text.splitlines() if "Subfile" in l]))
    check_placement(failures, name, path, directories)


def check_placement(failures, name, path, directories):
    """Every IFD and every TileOffsets and TileByteCounts array lies before the first tile, which
    a reader streaming the file from its start relies on; the tiles lie within the file without
    overlapping; and the walk here agrees with tiffdump on every offset."""
    structure = read_tiff_structure(path)
    tiles = []
    arrays = []
    for d, ifd in enumerate(structure["ifds"]):
        tags = ifd["tags"]
        if 324 not in tags or 325 not in tags:
            failures.check(False, "%s: directory %d has no tile arrays" % (name, d))
            return
        offsets, counts = array_values(structure, tags[324]), array_values(structure, tags[325])
        if d < len(directories):
            failures.check(offsets == numbers(directories[d].get(324, (0, 0, ""))[2]),
                           "%s: directory %d: the walk and tiffdump disagree" % (name, d))
        tiles += list(zip(offsets, counts))
        arrays += [(tags[t]["at"], tags[t]["at"] + tags[t]["length"], "directory %d's %s" % (
            d, label)) for t, label in ((324, "TileOffsets"), (325, "TileByteCounts"))
            if tags[t]["outside"]]
        arrays.append((ifd["offset"], ifd["end"], "IFD %d" % d))
    first = min(offset for offset, _ in tiles)
    for start, end, what in arrays:
        failures.check(end <= first, "%s: %s (bytes %d to %d) lies after the first tile at %d"
                       % (name, what, start, end, first))
    tiles.sort()
    for (offset, count), (next_offset, _) in zip(tiles, tiles[1:] + [(structure["size"], 0)]):
        failures.check(count > 0 and offset + count <= next_offset,
                       "%s: the tile at %d (%d bytes) overlaps what follows at %d" % (
                           name, offset, count, next_offset))


def jpeg_markers(stream):
    """The markers of a JPEG stream in order, the entropy-coded data skipped; each is (code, its
    segment's bytes)."""
    markers, at = [], 0
    while at + 1 < len(stream):
        if stream[at] != 0xFF:
            raise ValueError("no marker at byte %d" % at)
        code = stream[at + 1]
        if code in (0xD8, 0xD9):
            markers.append((code, b""))
            at += 2
            continue
        length = struct.unpack_from(">H", stream, at + 2)[0]
        markers.append((code, stream[at + 4:at + 2 + length]))
        at += 2 + length
        if code == 0xDA:
            while at + 1 < len(stream) and not (stream[at] == 0xFF and stream[at + 1] != 0 and
                                                not 0xD0 <= stream[at + 1] <= 0xD7):
                at += 1
    return markers


def reference_quantization():
    """libjpeg's tables at quality 90, as Pillow (libjpeg-turbo) writes them."""
    buffer = io.BytesIO()
    Image.new("RGB", (16, 16)).save(buffer, format="JPEG", quality=90, subsampling=2)
    return Image.open(buffer).quantization


def stream_problem(stream, tables, wanted_tables):
    """What is wrong with one tile's stream, or None."""
    markers = jpeg_markers(stream)
    codes = [code for code, _ in markers]
    if codes != [0xD8, 0xC0, 0xDA, 0xD9] or not stream.endswith(b"\xff\xd9"):
        return "markers %s, not SOI SOF0 SOS EOI" % " ".join("%02X" % c for c in codes)
    precision, height, width, count = struct.unpack_from(">BHHB", markers[1][1])
    sampling = [markers[1][1][7 + 3 * k] for k in range(count)]
    if (precision, width, height, sampling) != (8, TILE, TILE, [0x22, 0x11, 0x11]):
        return "a frame of %d bits, %dx%d, sampling %s" % (precision, width, height, sampling)
    if Image.open(io.BytesIO(tables[:-2] + stream[2:])).quantization != wanted_tables:
        return "its tables are not libjpeg's quality 90"
    return None


def check_streams(failures, name, path, source):
    """Each tile an abbreviated baseline stream (SOI SOF0 SOS EOI) of one 256 x 256 frame, 4:2:0,
    that the directory's JPEGTables (DQT and DHT only) complete to quality 90."""
    reader = LibTiff(path)
    wanted_tables = reference_quantization()
    problems, tiles = [], 0
    try:
        for d, (width, height) in enumerate(tiff_levels(source.width, source.height)):
            reader.select(d)
            tables = reader.jpeg_tables()
            codes = [code for code, _ in jpeg_markers(tables)] if tables else []
            if not failures.check(len(codes) > 2 and codes[0] == 0xD8 and codes[-1] == 0xD9 and
                                  set(codes[1:-1]) == {0xDB, 0xC4},
                                  "%s: directory %d's JPEGTables holds %s" % (
                                      name, d, " ".join("%02X" % c for c in codes))):
                continue
            across, down = tiles_across(width, height)
            for row in range(down):
                for column in range(across):
                    tiles += 1
                    problem = stream_problem(reader.raw_tile(column, row), tables, wanted_tables)
                    if problem:
                        problems.append("directory %d tile %d,%d: %s" % (d, column, row, problem))
    finally:
        reader.close()
    failures.check(not problems, "%s: %d of %d tiles are not abbreviated baseline 4:2:0 streams "
                   "at quality 90: %s" % (name, len(problems), tiles, "; ".join(problems[:2])))


def check_bigtiff(failures, name, classic, big, source):
    """--bigtiff changes the container only: the same tiles, byte for byte, and the same tables."""
    one, other = LibTiff(classic), LibTiff(big)
    try:
        for d, (width, height) in enumerate(tiff_levels(source.width, source.height)):
            one.select(d)
            other.select(d)
            failures.check(one.jpeg_tables() == other.jpeg_tables(), "%s: directory %d's "
                           "JPEGTables differ from the classic file's" % (name, d))
            across, down = tiles_across(width, height)
            for row in range(down):
                for column in range(across):
                    failures.check(one.raw_tile(column, row) == other.raw_tile(column, row),
                                   "%s: directory %d tile %d,%d differs from the classic file's"
                                   % (name, d, column, row))
    finally:
        one.close()
        other.close()


# --- pixels ----------------------------------------------------------------------------------

def djpeg(path):
    """A JPEG file's pixels as djpeg decodes them. djpeg's defaults are libjpeg's: fancy
    (triangle) upsampling of the chroma and the accurate integer DCT. libtiff's JPEG codec asked
    for RGB keeps them too: tif_jpeg.c sets neither dct_method nor do_fancy_upsampling on that
    path (it turns fancy upsampling off only when it hands out raw, still subsampled YCbCr). So
    the same entropy-coded blocks give the same pixels here as through libtiff, which djpeg
    -nosmooth (merged upsampling) would not."""
    result = subprocess.run(["djpeg", "-ppm", path], capture_output=True)
    if result.returncode != 0:
        raise RuntimeError("djpeg %s: %s" % (path, result.stderr.decode().strip()))
    return numpy.asarray(Image.open(io.BytesIO(result.stdout)).convert("RGB"))


def pillow_jpeg(pixels, quality):
    """Pixels encoded by Pillow (libjpeg-turbo, 4:2:0) at Quality and decoded again."""
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="JPEG", quality=quality, subsampling=2)
    return numpy.asarray(Image.open(buffer).convert("RGB"))


def expected_tile(level, column, row, empty):
    """The tile as computed here: the level's pixels, and the empty colour past its edge."""
    tile = numpy.empty((TILE, TILE, 3), numpy.uint8)
    tile[:] = empty
    part = level[row * TILE:(row + 1) * TILE, column * TILE:(column + 1) * TILE]
    tile[:part.shape[0], :part.shape[1]] = part
    return tile


def deep_zoom_difference(ours, theirs, inside_w, inside_h):
    """What differs between our tile and the Deep Zoom tile's pixels, or None. A Deep Zoom edge
    tile is a JPEG of its cropped size: the 16 x 16 blocks that the image's edge cuts hold other
    pixels there (libjpeg repeats the last column, we the empty colour), and fancy upsampling
    takes a quarter of a pixel's chroma from the neighbouring sample, which may lie in such a
    block. Sixteen pixels in from the edge, every block and chroma neighbour is whole in both, so
    the pixels are equal there; interior tiles are equal throughout."""
    if theirs.shape != (inside_h, inside_w, 3):
        return "the Deep Zoom tile is %dx%d" % (theirs.shape[1], theirs.shape[0])
    keep_w = inside_w if inside_w == TILE else max(0, inside_w - 16)
    keep_h = inside_h if inside_h == TILE else max(0, inside_h - 16)
    a = ours[:keep_h, :keep_w].astype(int)
    b = theirs[:keep_h, :keep_w].astype(int)
    if numpy.array_equal(a, b):
        return None
    return "differs from the Deep Zoom tile by up to %d in %d pixels" % (
        numpy.abs(a - b).max(), (numpy.abs(a - b).max(axis=2) > 0).sum())


def flat_error(tile, inside_w, inside_h, empty):
    """The largest error against the empty colour in the 16 x 16 blocks wholly outside the image,
    but for their first column and row, which fancy upsampling blends a quarter with the chroma
    of the block the image reaches into."""
    flat = numpy.ones((TILE, TILE), bool)
    flat[:-(-inside_h // 16) * 16 + 2, :-(-inside_w // 16) * 16 + 2] = False
    if not flat.any():
        return 0
    return int(numpy.abs(tile.astype(int) - numpy.array(empty, int)).max(axis=2)[flat].max())


def check_pixels(failures, name, path, dzi_folder, source):
    """Every tile of every level, decoded by libtiff:
    - against the Deep Zoom tile of the same level (top - directory) and place, decoded by djpeg
      (see deep_zoom_difference);
    - against Pillow's encoding at quality 90 of the tile computed here from the source's pixels
      (halved, the empty colour past the edge): two encoders of the same pixels with the same
      tables differ only where their forward transforms round a coefficient to the other
      neighbouring step (the segments' encoder uses the float DCT, Pillow the integer one), 8 at
      most in any channel on these pictures; 10 is allowed. A frame, image pixels smeared
      outwards, another empty colour or the empty colour averaged into the image's edge lies far
      beyond it. This also covers the 16 pixels next to the image's edge that the Deep Zoom
      comparison leaves out;
    - outside the image, a 16 x 16 block of one colour decodes to it but for the rounding of its
      DC step (3 at quality 90) and of the YCbCr conversion: within 2 (see flat_error).
    Returns each level's pixels, cropped to the level's size, for the other readers."""
    reader = LibTiff(path)
    levels, computed = [], source.pixels
    top = deep_zoom_top(source.width, source.height)
    worst_flat, worst_computed = 0, 0
    try:
        for d, (width, height) in enumerate(tiff_levels(source.width, source.height)):
            computed = computed if d == 0 else halve(computed)
            reader.select(d)
            across, down = tiles_across(width, height)
            level = numpy.zeros((down * TILE, across * TILE, 3), numpy.uint8)
            for row in range(down):
                for column in range(across):
                    ours = reader.decoded_tile(column, row)
                    level[row * TILE:(row + 1) * TILE, column * TILE:(column + 1) * TILE] = ours
                    inside_w = min(TILE, width - column * TILE)
                    inside_h = min(TILE, height - row * TILE)
                    deep_zoom = os.path.join(dzi_folder, "%s_files" % source.stem, str(top - d),
                                             "%d_%d.jpg" % (column, row))
                    difference = deep_zoom_difference(ours, djpeg(deep_zoom), inside_w, inside_h)
                    failures.check(difference is None, "%s: directory %d tile %d,%d: %s" % (
                        name, d, column, row, difference))
                    pillow = pillow_jpeg(expected_tile(computed, column, row, source.empty), 90)
                    worst_computed = max(worst_computed,
                                         int(numpy.abs(ours.astype(int) - pillow).max()))
                    worst_flat = max(worst_flat, flat_error(ours, inside_w, inside_h,
                                                            source.empty))
            levels.append(level[:height, :width])
    finally:
        reader.close()
    failures.check(worst_computed <= 10, "%s: a tile is up to %d off Pillow's encoding of the "
                   "tile computed here" % (name, worst_computed))
    failures.check(worst_flat <= 2, "%s: a whole block outside the image is %d off the empty "
                   "colour %s" % (name, worst_flat, source.empty))
    print("%s: tiles against Pillow's encoding of the computed tiles: up to %d off; blocks "
          "outside the image up to %d off the empty colour" % (name, worst_computed, worst_flat))
    return levels


# --- other readers ---------------------------------------------------------------------------

def check_vips(failures, name, path, source, levels, work, bands=3):
    """vipsheader sees the levels as pages of Bands bands; vips decodes each page to pixels that
    equal libtiff's: vips reads each JPEG tile's raw stream and hands it with the JPEGTables to
    libjpeg at libjpeg's defaults, the decoding libtiff's codec does, and WebP tiles through
    libtiff itself, so the bound is exact (no error at all); a fourth band, alpha, is opaque."""
    header = run("vipsheader", path, check=False)
    failures.check(header.stdout.startswith("%s: %dx%d uchar, %d bands, srgb" % (
        path, source.width, source.height, bands)), "%s: vipsheader: %s%s" % (
            name, header.stdout.strip(), header.stderr.strip()))
    pages = run("vipsheader", "-f", "n-pages", path, check=False).stdout.strip()
    failures.check(pages == str(len(levels)), "%s: vips sees %s pages" % (name, pages))
    worst = 0
    for k, ours in enumerate(levels):
        png = os.path.join(work, "vips-%d.png" % k)
        result = run("vips", "copy", "%s[page=%d]" % (path, k), png, check=False)
        if not failures.check(result.returncode == 0, "%s: vips copy page %d: %s" % (
                name, k, result.stderr.strip())):
            continue
        page = Image.open(png)
        if bands == 4:
            failures.check(numpy.asarray(page)[..., 3].min() == 255 if page.mode == "RGBA" else
                           False, "%s: vips' page %d is %s, not opaque RGBA" % (name, k, page.mode))
        theirs = numpy.asarray(page.convert("RGB"))
        if failures.check(theirs.shape == ours.shape, "%s: vips' page %d is %s, not %s" % (
                name, k, theirs.shape[1::-1], ours.shape[1::-1])):
            worst = max(worst, int(numpy.abs(theirs.astype(int) - ours).max()))
    failures.check(worst == 0, "%s: vips' pixels are up to %d off libtiff's" % (name, worst))


def check_gdal(failures, name, path, source, tile_format="jpeg", levels=None, work=None):
    """gdalinfo's size, compression and overviews; with Levels, the full resolution's colours
    that gdal_translate reads, which equal libtiff's (GDAL decodes through libtiff)."""
    info = run("gdalinfo", path, check=False)
    failures.check(info.returncode == 0, "%s: gdalinfo: %s" % (name, info.stderr.strip()))
    failures.check("Size is %d, %d" % (source.width, source.height) in info.stdout,
                   "%s: gdalinfo's size" % name)
    compression = TILE_FORMATS[tile_format]["gdal"]
    failures.check(compression in info.stdout, "%s: GDAL does not see %s" % (name, compression))
    overviews = "Overviews: " + ", ".join("%dx%d" % size for size in
                                          tiff_levels(source.width, source.height)[1:])
    listed = [line.strip() for line in info.stdout.splitlines() if "Overviews:" in line]
    bands = TILE_FORMATS[tile_format]["bands"]
    failures.check(listed == [overviews] * bands, "%s: gdalinfo lists %s, not %r for each of the "
                   "%d bands" % (name, listed, overviews, bands))
    if levels is None:
        return
    png = os.path.join(work, "gdal.png")
    result = run("gdal_translate", "-q", "-of", "PNG", "-b", "1", "-b", "2", "-b", "3", path, png,
                 check=False)
    if failures.check(result.returncode == 0, "%s: gdal_translate: %s" % (
            name, result.stderr.strip())):
        theirs = numpy.asarray(Image.open(png).convert("RGB"))
        failures.check(numpy.array_equal(theirs, levels[0]), "%s: GDAL's pixels are not "
                       "libtiff's" % name)


class OpenSlide:
    """libopenslide.so.0 through ctypes. openslide-write-png would do, but it reads one row at a
    time at y = row x downsample in level-0 pixels, which for a level whose downsample is no
    power of two (38 x 263 of 300 x 2100: 7.94) falls between rows, and OpenSlide then
    interpolates: a whole level read in one call stays on its pixels."""

    lib = ctypes.CDLL("libopenslide.so.0")
    lib.openslide_open.restype = ctypes.c_void_p
    lib.openslide_open.argtypes = [ctypes.c_char_p]
    lib.openslide_get_error.restype = ctypes.c_char_p
    lib.openslide_get_error.argtypes = [ctypes.c_void_p]
    lib.openslide_read_region.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64,
                                          ctypes.c_int64, ctypes.c_int32, ctypes.c_int64,
                                          ctypes.c_int64]
    lib.openslide_close.argtypes = [ctypes.c_void_p]

    @classmethod
    def read_level(cls, path, level, width, height):
        """The level's pixels, RGB, and its alpha, or the library's error."""
        slide = cls.lib.openslide_open(path.encode())
        if not slide:
            return None, None, "OpenSlide cannot open " + path
        try:
            pixels = (ctypes.c_uint32 * (width * height))()
            cls.lib.openslide_read_region(slide, pixels, 0, 0, level, width, height)
            error = cls.lib.openslide_get_error(slide)
            if error:
                return None, None, error.decode()
        finally:
            cls.lib.openslide_close(slide)
        # Premultiplied ARGB in native order; where alpha is 255 the colours are as decoded.
        argb = numpy.frombuffer(pixels, numpy.uint32).reshape(height, width)
        rgb = numpy.stack([(argb >> 16) & 255, (argb >> 8) & 255, argb & 255], axis=2)
        return rgb.astype(int), (argb >> 24).astype(int), None


def check_openslide(failures, name, path, source, levels, whole_tiles_only=False):
    """OpenSlide's generic TIFF reader: vendor, levels, and each level read whole. It reads each
    tile's raw stream and decodes it with the JPEGTables through libjpeg at libjpeg's defaults,
    as libtiff's codec does, so the bound is exact (no error at all), and all of a level is
    opaque. Tiles of another compression it reads through libtiff's TIFFReadRGBATile, which in
    libtiff 4.5.0 misreads a level narrower or shorter than its tiles ("Raster width of 256 shall
    not be larger than image width", transparent pixels; vips' own WebP TIFFs alike): with
    Whole_tiles_only, only the levels of at least a tile each way are read."""
    shown = run("openslide-show-properties", path, check=False)
    properties = {}
    for line in shown.stdout.splitlines():
        key, _, value = line.partition(": ")
        properties[key] = value.strip("'")
    failures.check(properties.get("openslide.vendor") == "generic-tiff",
                   "%s: OpenSlide's vendor %r: %s" % (name, properties.get("openslide.vendor"),
                                                       shown.stderr.strip()))
    failures.check(properties.get("openslide.level-count") == str(len(levels)),
                   "%s: OpenSlide's level count %r" % (name, properties.get(
                       "openslide.level-count")))
    for k, ours in enumerate(levels):
        height, width = ours.shape[:2]
        if whole_tiles_only and min(width, height) < TILE:
            continue
        size = (properties.get("openslide.level[%d].width" % k),
                properties.get("openslide.level[%d].height" % k))
        failures.check(size == (str(width), str(height)), "%s: OpenSlide's level %d is %s" % (
            name, k, size))
        rgb, alpha, error = OpenSlide.read_level(path, k, width, height)
        if not failures.check(error is None, "%s: OpenSlide's level %d: %s" % (name, k, error)):
            continue
        failures.check((alpha == 255).all(), "%s: OpenSlide's level %d is not opaque" % (name, k))
        worst = int(numpy.abs(rgb - ours).max())
        failures.check(worst == 0, "%s: OpenSlide's level %d is up to %d off libtiff's" % (
            name, k, worst))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Iipsrv:
    """Debian's iipsrv as a FastCGI server on a loopback port of its own, its files and log in the
    test's folder; requests go through cgi-fcgi as a web server's would."""

    QUALITY = 95

    def __init__(self, folder):
        self.port = free_port()
        self.log = os.path.join(folder, "iipsrv.log")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "FILESYSTEM_PREFIX": folder + "/", "LOGFILE": self.log, "VERBOSITY": "2",
               "JPEG_QUALITY": str(self.QUALITY),
               # Its default cache is a memcached on localhost, where a stale tile of an earlier
               # run could answer: point it at a loopback port nobody listens on.
               "MEMCACHED_SERVERS": "127.0.0.1:%d" % free_port()}
        self.process = subprocess.Popen([IIPSRV, "--bind", "127.0.0.1:%d" % self.port], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        cwd=folder)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                log = open(self.log).read()[-2000:] if os.path.exists(self.log) else ""
                raise RuntimeError("iipsrv exited %d: %s" % (self.process.returncode, log))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("iipsrv did not listen on 127.0.0.1:%d" % self.port)

    def get(self, query):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUERY_STRING": query,
               "REQUEST_METHOD": "GET", "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "80",
               "HTTP_HOST": "127.0.0.1", "SCRIPT_NAME": "/fcgi-bin/iipsrv.fcgi",
               "REQUEST_URI": "/fcgi-bin/iipsrv.fcgi?" + query, "SERVER_PROTOCOL": "HTTP/1.1"}
        result = subprocess.run(["cgi-fcgi", "-bind", "-connect", "127.0.0.1:%d" % self.port],
                                env=env, capture_output=True, timeout=60)
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def check_iipsrv(failures, server, name, relative, source, levels, floor=42):
    """info.json (IIIF Image API 2) gives the image's size, one tile size, a scale factor for each
    level and the lower levels' sizes; a tile at each scale factor, the first and the last of its
    level, comes back as our level's pixels within the loss of iipsrv's own re-encoding (quality
    95, 4:2:0): at least Floor, 42 dB for JPEG tiles (IIPSRV_WEBP_PSNR for WebP's). That re-encoding alone leaves these pictures at 45 to 50 dB, and a
    tile of another place or level lies near 21 dB."""
    head, body = server.get("IIIF=/%s/info.json" % relative)
    try:
        info = json.loads(body)
    except ValueError:
        failures.check(False, "%s: iipsrv's info.json: %r %r" % (name, head, body[:200]))
        return
    failures.check(info.get("@context") == "http://iiif.io/api/image/2/context.json",
                   "%s: iipsrv's @context %r" % (name, info.get("@context")))
    failures.check((info.get("width"), info.get("height")) == (source.width, source.height),
                   "%s: iipsrv's size %s" % (name, (info.get("width"), info.get("height"))))
    tiles = info.get("tiles", [{}])[0]
    failures.check((tiles.get("width"), tiles.get("height")) == (TILE, TILE),
                   "%s: iipsrv's tile size %s" % (name, tiles))
    failures.check(tiles.get("scaleFactors") == [2 ** k for k in range(len(levels))],
                   "%s: iipsrv's scale factors %s" % (name, tiles.get("scaleFactors")))
    sizes = sorted((s["width"], s["height"]) for s in info.get("sizes", []))
    failures.check(sizes == sorted((l.shape[1], l.shape[0]) for l in levels[1:]),
                   "%s: iipsrv's sizes %s" % (name, sizes))
    worst = 99.0
    for k, level in enumerate(levels):
        # iipsrv picks the level to read by the ratio of the image to the level; where halving
        # rounded up (300 / 38), it reads the level above and resamples, which says nothing of
        # our pixels.
        if (level.shape[1] << k, level.shape[0] << k) != (source.width, source.height):
            continue
        span = TILE << k
        for column, row in sorted({(0, 0), ((level.shape[1] - 1) // TILE,
                                            (level.shape[0] - 1) // TILE)}):
            x, y = column * span, row * span
            want = level[row * TILE:(row + 1) * TILE, column * TILE:(column + 1) * TILE]
            what = "scale %d tile %d,%d" % (1 << k, column, row)
            region = "%d,%d,%d,%d/%d,%d" % (x, y, min(span, source.width - x),
                                            min(span, source.height - y), want.shape[1],
                                            want.shape[0])
            head, body = server.get("IIIF=/%s/%s/0/default.jpg" % (relative, region))
            try:
                got = numpy.asarray(Image.open(io.BytesIO(body)).convert("RGB"))
            except OSError:
                failures.check(False, "%s: iipsrv's %s: %r" % (name, what, head))
                continue
            if not failures.check(got.shape == want.shape, "%s: iipsrv's %s is %s, not %s" % (
                    name, what, got.shape[1::-1], want.shape[1::-1])):
                continue
            # Our last pixels at the image's edge take a quarter of their chroma from the
            # empty colour beyond it (fancy upsampling); a 4:2:0 re-encoding of the cropped
            # tile cannot keep that step, Pillow's no better than iipsrv's (37 dB on a 44 x 52
            # corner), so the 4 pixels next to the image's edge are left out.
            keep_w = want.shape[1] - (4 if x + span >= source.width else 0)
            keep_h = want.shape[0] - (4 if y + span >= source.height else 0)
            quality = psnr(got[:keep_h, :keep_w], want[:keep_h, :keep_w])
            worst = min(worst, quality)
            failures.check(quality >= floor, "%s: iipsrv's %s has PSNR %.1f dB" % (
                name, what, quality))
    print("%s: iipsrv's tiles against ours: PSNR %.1f dB at worst" % (name, worst))


# --- every option ----------------------------------------------------------------------------

def hidden_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".zentrova")) \
        if os.path.isdir(folder) else []


def killed_midway(cli, source, folder, final_size, late):
    """Starts a run and kills it with SIGKILL once its hidden file appears (or, when Late, once
    that file holds half the final file's bytes). Whether the kill landed before the run ended."""
    shutil.rmtree(folder, ignore_errors=True)
    hidden = os.path.join(folder, ".zentrova-tiff")
    child = subprocess.Popen(cli.command("-j", "1", "--layout", "tiff", *source.options,
                                         "--viewer", "-o", folder, source.path),
                             env=cli.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while child.poll() is None and time.monotonic() < deadline:
        try:
            if os.path.getsize(hidden) >= (final_size // 2 if late else 0):
                break
        except OSError:
            pass
        time.sleep(0.0002)
    child.send_signal(signal.SIGKILL)
    return child.wait() == -signal.SIGKILL


def resumed_as_one_run(failures, cli, case, source, one, folder):
    """--resume in Folder leaves the files of the run in One, and Folder is removed."""
    result = cli.tiff(source, folder, "--resume", "--viewer")
    failures.check(result.returncode == 0, "%s: exit %d: %s" % (
        case, result.returncode, result.stderr.strip()))
    difference = same_folders(one, folder)
    failures.check(difference is None, "%s: against one run: %s" % (case, difference))
    shutil.rmtree(folder)


def check_resume(failures, cli, name, source, one, work):
    """Runs killed midway, then resumed: one run's files. Any kill that comes after the final name
    appeared finds the whole file under it."""
    final = source.stem + ".tif"
    whole = open(os.path.join(one, final), "rb").read()
    folder = os.path.join(work, "resumed")
    for late in (False, True):
        case = "%s: --resume after SIGKILL %s" % (
            name, "with half the file written" if late else "as the file appeared")
        landed = 0
        for attempt in range(1, 41):
            killed = killed_midway(cli, source, folder, len(whole), late)
            if os.path.exists(os.path.join(folder, final)):
                failures.check(open(os.path.join(folder, final), "rb").read() == whole,
                               "%s: the final name holds a file that is not whole" % case)
            elif killed:
                landed = attempt
                break
        if not failures.check(landed, case + ": no kill in 40 runs landed before the rename"):
            continue
        hidden = os.path.join(folder, ".zentrova-tiff")
        if failures.check(os.path.exists(hidden), "%s: the stopped run left %s" % (
                case, sorted(os.listdir(folder)))):
            print("%s: killed on attempt %d with %d of %d bytes in .zentrova-tiff" % (
                case, landed, os.path.getsize(hidden), len(whole)))
        resumed_as_one_run(failures, cli, case, source, one, folder)
    check_resume_over_older_file(failures, cli, name, source, one, folder)


def check_resume_over_older_file(failures, cli, name, source, one, folder):
    """A run stopped before its first tile, in a folder that holds a file under its final name
    from an earlier run: --resume must write this run's file, not take the older one for it."""
    final = source.stem + ".tif"
    case = "%s: --resume of a run stopped before its first tile, over an older %s" % (name, final)
    whole = os.path.getsize(os.path.join(one, final))
    if not failures.check(killed_midway(cli, source, folder, whole, False),
                          case + ": the run ended before the kill"):
        return
    # What such a run leaves is its record alone.
    for hidden in hidden_files(folder):
        if hidden != ".zentrova-run":
            os.remove(os.path.join(folder, hidden))
    with open(os.path.join(folder, final), "wb") as older:
        older.write(b"II*\0 an earlier run's file")
    os.utime(os.path.join(folder, final), (1e9, 1e9))
    resumed_as_one_run(failures, cli, case, source, one, folder)


def check_parts(failures, cli, name, source, one, one_stdout, work):
    final = source.stem + ".tif"
    folder = os.path.join(work, "parts")
    case = name + ": 4 parts in reverse order"
    for part in (3, 2, 1, 0):
        result = cli.tiff(source, folder, "--viewer", "--part", "%d/4" % part)
        failures.check(result.returncode == 0, "%s: part %d: exit %d: %s" % (
            case, part, result.returncode, result.stderr.strip()))
        failures.check(not os.path.exists(os.path.join(folder, final)), "%s: %s is there after "
                       "part %d, before the gather" % (case, final, part))
    gathered = cli.run("--gather", "--output", folder)
    failures.check(gathered.returncode == 0, "%s: --gather: exit %d: %s" % (
        case, gathered.returncode, gathered.stderr.strip()))
    expected = one_stdout.replace(one + "/", folder + "/")
    failures.check(gathered.stdout == expected, "%s: --gather printed %r, one run %r" % (
        case, gathered.stdout, expected))
    difference = same_folders(one, folder)
    failures.check(difference is None, "%s: gathered against one run: %s" % (case, difference))
    shutil.rmtree(folder, ignore_errors=True)


def check_every_option(failures, cli, name, source, plain, work):
    """--viewer beside the file, a run stopped and resumed, parts gathered: one run's files."""
    one = os.path.join(work, "one")
    result = cli.tiff(source, one, "--viewer")
    if not failures.check(result.returncode == 0, "%s: --viewer: exit %d: %s" % (
            name, result.returncode, result.stderr.strip())):
        return
    final = source.stem + ".tif"
    lines = result.stdout.splitlines()
    failures.check(lines[-1:] == [completion_line(source, one, True)], "%s: --viewer's last line "
                   "%r, not %r" % (name, lines[-1:], completion_line(source, one, True)))
    page = os.path.join(one, "index.html")
    failures.check(os.path.exists(page) and final in open(page).read(),
                   "%s: no index.html beside %s that opens it" % (name, final))
    failures.check(open(os.path.join(one, final), "rb").read() == open(plain, "rb").read(),
                   "%s: --viewer changed the TIFF" % name)
    failures.check(hidden_files(one) == [], "%s: left %s" % (name, hidden_files(one)))
    again = cli.tiff(source, one, "--viewer")
    warnings = ["zentrova-cli: warning: replacing %s/%s" % (one, replaced)
                for replaced in (final, "index.html")]
    failures.check(again.returncode == 0 and again.stderr.splitlines() == warnings,
                   "%s: a run over another's file and page said %r, not %r" % (
                       name, again.stderr.splitlines(), warnings))
    check_resume(failures, cli, name, source, one, work)
    check_parts(failures, cli, name, source, one, result.stdout, work)
    shutil.rmtree(one)


def check_full_disk(failures, cli, source, work, whole):
    """A file system that fills midway, early or late in the run: exit 1, one line naming the
    file and the system's reason (and the project's usual line on how to finish the run), and
    nothing under the final name; given room, --resume then makes one run's file (Whole)."""
    if os.geteuid() != 0:
        print("SKIP full disk: mounting a small tmpfs needs root")
        return
    for share in (0.25, 0.9):
        mount = os.path.join(work, "full-%d" % (share * 100))
        os.mkdir(mount)
        whole_size = os.path.getsize(whole)
        room = "size=%dk" % (whole_size * share // 1024)
        made = run("mount", "-t", "tmpfs", "-o", room, "zentrova-full", mount, check=False)
        if made.returncode != 0:
            print("SKIP full disk: cannot mount a tmpfs here: " + made.stderr.strip())
            return
        try:
            case = "a disk full at %d%% of the file" % (share * 100)
            folder = os.path.join(mount, "out")
            result = cli.tiff(source, folder)
            lines = result.stderr.splitlines()
            failures.check(result.returncode == 1, "%s: exit %d" % (case, result.returncode))
            cause = lines[0] if lines else ""
            print("%s: %s" % (case, cause))
            failures.check(cause.startswith('Cannot write file "%s/' % folder) and
                           cause.endswith('". No space left on device.'),
                           "%s: the first line names no file of the output folder with the "
                           "system's reason: %r" % (case, cause))
            failures.check(all("to finish the run" in line and "--resume" in line
                               for line in lines[1:]),
                           "%s: more than the cause and how to finish: %r" % (case, lines[1:]))
            failures.check(not os.path.exists(os.path.join(folder, source.stem + ".tif")),
                           "%s: %s is there" % (case, source.stem + ".tif"))
            # Given room, the run finishes where it stopped, as its message says.
            run("mount", "-o", "remount,size=%dk" % (4 * whole_size // 1024), mount)
            resumed = cli.tiff(source, folder, "--resume")
            failures.check(resumed.returncode == 0, "%s: --resume with room: exit %d: %s" % (
                case, resumed.returncode, resumed.stderr.strip()))
            tif = os.path.join(folder, source.stem + ".tif")
            failures.check(os.path.exists(tif) and open(tif, "rb").read() == open(
                whole, "rb").read(), "%s: --resume with room did not give one run's file" % case)
            failures.check(sorted(os.listdir(folder)) == [source.stem + ".tif"],
                           "%s: --resume with room left %s" % (case, sorted(os.listdir(folder))))
        finally:
            run("umount", mount, check=False)


def check_not_source(failures, cli, work, source):
    """The output file is never the source, by name or by inode: refused before anything is
    written, with one line, and the source keeps its bytes."""
    folder = os.path.join(work, "own")
    os.mkdir(folder)
    photo = os.path.join(folder, "photo.tif")
    shutil.copyfile(source.path, photo)
    original = open(photo, "rb").read()
    linked = os.path.join(work, "linked-folder")
    os.symlink(folder, linked)
    other = os.path.join(work, "hard-link")
    os.mkdir(other)
    os.link(photo, os.path.join(other, "photo.tif"))
    cases = [
        ("--output . in the source's folder", ["--output", ".", "photo.tif"], folder),
        ("the source's folder by its full path", ["--output", folder, photo], work),
        ("the source's folder through a symbolic link", ["--output", linked, photo], work),
        ("a folder holding a hard link to the source under the output's name",
         ["--output", other, photo], work),
    ]
    for what, arguments, cwd in cases:
        before = {f: sorted(os.listdir(f)) for f in (folder, other)}
        result = cli.run("--layout", "tiff", *arguments, cwd=cwd)
        case = "the output over the source, " + what
        failures.check(result.returncode == 1, "%s: exit %d" % (case, result.returncode))
        failures.check(len(result.stderr.splitlines()) == 1 and not result.stdout,
                       "%s: not one line: %r %r" % (case, result.stderr, result.stdout))
        failures.check(open(photo, "rb").read() == original, case + ": the source changed")
        after = {f: sorted(os.listdir(f)) for f in (folder, other)}
        failures.check(after == before, "%s: wrote %s" % (case, after))
        if open(photo, "rb").read() != original:
            with open(photo, "wb") as repaired:
                repaired.write(original)


# --- WebP tiles ------------------------------------------------------------------------------

# The yardstick: cwebp's own encoding of the tile computed here, at the program's settings (as
# webp_test.py gives them). A tile may fall short of its PSNR by this much; one in another place,
# with its rows or colours swapped, or with the image smeared past its edge, lies far below.
CWEBP = ["-q", "95", "-m", "4", "-sns", "0", "-f", "0", "-segments", "1"]
WEBP_PSNR_MARGIN = 0.5
# Blocks of one colour outside the image come back within this of it.
WEBP_FLAT = 4
# iipsrv re-encodes what it reads as JPEG at 95. WebP's pixels do not fall on JPEG's blocks as a
# JPEG tile's do, so that alone leaves these pictures at 39 to 43 dB (45 to 50 for JPEG tiles);
# a tile of another place or level lies near 21 dB.
IIPSRV_WEBP_PSNR = 36


def riff_chunks(data):
    """The chunks' names of a RIFF WEBP file, or None when it is not one, whole."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WEBP" or \
            struct.unpack_from("<I", data, 4)[0] + 8 != len(data):
        return None
    names, at = [], 12
    while at + 8 <= len(data):
        size = struct.unpack_from("<I", data, at + 4)[0]
        names.append(data[at:at + 4].decode("latin-1"))
        at += 8 + size + (size & 1)
    return names if at == len(data) else None


def dwebp(data, work):
    """Pixels as libwebp's own program decodes them."""
    path = os.path.join(work, "tile.webp")
    with open(path, "wb") as f:
        f.write(data)
    result = subprocess.run(["dwebp", "-quiet", "-ppm", path, "-o", "-"], capture_output=True)
    if result.returncode != 0:
        raise RuntimeError("dwebp: " + result.stderr.decode().strip())
    return numpy.asarray(Image.open(io.BytesIO(result.stdout)).convert("RGB"))


def cwebp_psnr(expected, inside_w, inside_h, work):
    """The PSNR, over the image's part, of cwebp's encoding of the whole tile Expected."""
    ppm, out = os.path.join(work, "expected.ppm"), os.path.join(work, "yard.webp")
    Image.fromarray(expected, "RGB").save(ppm)
    subprocess.run(["cwebp", "-quiet", *CWEBP, ppm, "-o", out], check=True)
    decoded = dwebp(open(out, "rb").read(), work)
    return psnr(decoded[:inside_h, :inside_w], expected[:inside_h, :inside_w])


def check_webp_pixels(failures, name, path, dzi_folder, source, work):
    """Every tile of every level: one VP8 chunk of 256 x 256 and nothing else; libtiff's decoding
    equals dwebp's of the same bytes; an interior tile is the bytes of the Deep Zoom tile of its
    level and place (the same pixels through the same encoder); every tile, over the image's part,
    is within WEBP_PSNR_MARGIN of the PSNR of cwebp's encoding of the tile computed here (the
    level's pixels and the empty colour past them), and its part outside the image within
    WEBP_FLAT of the empty colour. Returns each level's pixels, cropped to the level's size, for
    the other readers."""
    reader = LibTiff(path)
    levels, computed = [], source.pixels
    top = deep_zoom_top(source.width, source.height)
    lowest, worst_margin, worst_flat, same_as_deep_zoom = 99.0, 99.0, 0, 0
    try:
        for d, (width, height) in enumerate(tiff_levels(source.width, source.height)):
            computed = computed if d == 0 else halve(computed)
            reader.select(d, jpeg=False)
            across, down = tiles_across(width, height)
            level = numpy.zeros((down * TILE, across * TILE, 3), numpy.uint8)
            for row in range(down):
                for column in range(across):
                    where = "%s: directory %d tile %d,%d" % (name, d, column, row)
                    raw = reader.raw_tile(column, row)
                    failures.check(riff_chunks(raw) == ["VP8 "], "%s: chunks %s" % (
                        where, riff_chunks(raw)))
                    with_alpha = reader.decoded_tile(column, row, 4)
                    failures.check((with_alpha[..., 3] == 255).all(), where + ": not opaque")
                    ours = with_alpha[..., :3]
                    failures.check(numpy.array_equal(ours, dwebp(raw, work)),
                                   where + ": libtiff's pixels are not dwebp's")
                    level[row * TILE:(row + 1) * TILE, column * TILE:(column + 1) * TILE] = ours
                    inside_w = min(TILE, width - column * TILE)
                    inside_h = min(TILE, height - row * TILE)
                    if (inside_w, inside_h) == (TILE, TILE):
                        deep_zoom = os.path.join(dzi_folder, "%s_files" % source.stem,
                                                 str(top - d), "%d_%d.webp" % (column, row))
                        same = open(deep_zoom, "rb").read() == raw
                        same_as_deep_zoom += same
                        failures.check(same, where + ": not the Deep Zoom tile's bytes")
                    expected = expected_tile(computed, column, row, source.empty)
                    quality = psnr(ours[:inside_h, :inside_w], expected[:inside_h, :inside_w])
                    yardstick = cwebp_psnr(expected, inside_w, inside_h, work)
                    failures.check(quality >= yardstick - WEBP_PSNR_MARGIN, "%s: PSNR %.1f dB "
                                   "against the computed tile, cwebp's %.1f" % (
                                       where, quality, yardstick))
                    lowest = min(lowest, quality)
                    worst_margin = min(worst_margin, quality - yardstick)
                    worst_flat = max(worst_flat, flat_error(ours, inside_w, inside_h,
                                                            source.empty))
            levels.append(level[:height, :width])
    finally:
        reader.close()
    failures.check(worst_flat <= WEBP_FLAT, "%s: a block outside the image is %d off the empty "
                   "colour %s" % (name, worst_flat, source.empty))
    print("%s: WebP tiles %.1f dB at the lowest against the computed tiles, at worst %+.2f dB "
          "against cwebp's; blocks outside the image up to %d off the empty colour; %d interior "
          "tiles the Deep Zoom pyramid's bytes" % (name, lowest, worst_margin, worst_flat,
                                                    same_as_deep_zoom))
    return levels


def judge_webp(failures, cli, work, version, source):
    """Cuts Source into a TIFF of WebP tiles and a WebP Deep Zoom pyramid, in a folder of their
    own, and has every reader judge the TIFF; as judge."""
    webp = Source(source.path, source.pixels, source.options + ["--tile-format", "webp"],
                  source.empty)
    name = source.name + " (webp)"
    work = os.path.join(work, "webp-" + source.stem)
    os.mkdir(work)
    folder = os.path.join(work, "tiff")
    result = cli.tiff(webp, folder)
    tif = os.path.join(folder, source.stem + ".tif")
    if not failures.check(result.returncode == 0 and os.path.exists(tif), "%s: exit %d: %s" % (
            name, result.returncode, result.stderr.strip())):
        return None
    failures.check(result.stdout.splitlines()[-1:] == [completion_line(source, folder, False)],
                   "%s: completion lines %r" % (name, result.stdout.splitlines()))
    dzi = os.path.join(work, "dzi")
    deep_zoom = cli.run("--layout", "dzi", *webp.options, "-o", dzi, source.path)
    if deep_zoom.returncode != 0:
        raise RuntimeError("--layout dzi --tile-format webp failed: " + deep_zoom.stderr.strip())
    failures.guard(name + ": libtiff's tags", check_tags, failures, name, tif, source, version,
                   False, "webp")
    levels = failures.guard(name + ": pixels", check_webp_pixels, failures, name, tif, dzi,
                            source, work)
    if levels:
        failures.guard(name + ": vips", check_vips, failures, name, tif, source, levels, work, 4)
        failures.guard(name + ": GDAL", check_gdal, failures, name, tif, source, "webp", levels,
                       work)
        failures.guard(name + ": OpenSlide", check_openslide, failures, name, tif, source,
                       levels, True)
    failures.guard(name + ": every option", check_every_option, failures, cli, name, webp, tif,
                   work)
    return (name, os.path.relpath(tif, os.path.dirname(work)), source, levels,
            IIPSRV_WEBP_PSNR) if levels else None


# --- the run ---------------------------------------------------------------------------------

def judge(failures, cli, work, version, source):
    """Cuts Source into a TIFF and a Deep Zoom pyramid and has every reader judge the TIFF; its
    levels' pixels for iipsrv, or None when there is no TIFF to judge."""
    name = source.name
    folder = os.path.join(work, source.stem + "-tiff")
    result = cli.tiff(source, folder)
    tif = os.path.join(folder, source.stem + ".tif")
    if not failures.check(result.returncode == 0 and os.path.exists(tif),
                          "%s: --layout tiff: exit %d: %s" % (name, result.returncode,
                                                              result.stderr.strip())):
        return None
    lines = result.stdout.splitlines()
    failures.check(any('"Size power of 2"' in line for line in lines) and
                   lines[-1:] == [completion_line(source, folder, False)],
                   "%s: completion lines %r, the last not %r" % (
                       name, lines, completion_line(source, folder, False)))
    failures.check(sorted(os.listdir(folder)) == [source.stem + ".tif"],
                   "%s: the folder holds %s" % (name, sorted(os.listdir(folder))))
    dzi = os.path.join(work, source.stem + "-dzi")
    deep_zoom = cli.run("--layout", "dzi", "-o", dzi, source.path)
    if deep_zoom.returncode != 0:
        raise RuntimeError("--layout dzi failed: " + deep_zoom.stderr.strip())
    failures.guard(name + ": libtiff's tags", check_tags, failures, name, tif, source, version,
                   False)
    failures.guard(name + ": JPEG streams", check_streams, failures, name, tif, source)
    levels = failures.guard(name + ": pixels", check_pixels, failures, name, tif, dzi, source)
    if levels:
        failures.guard(name + ": vips", check_vips, failures, name, tif, source, levels, work)
        failures.guard(name + ": GDAL", check_gdal, failures, name, tif, source)
        failures.guard(name + ": OpenSlide", check_openslide, failures, name, tif, source,
                       levels)
    big_folder = os.path.join(work, source.stem + "-bigtiff")
    big = cli.tiff(source, big_folder, "--bigtiff")
    big_tif = os.path.join(big_folder, source.stem + ".tif")
    if failures.check(big.returncode == 0 and os.path.exists(big_tif), "%s: --bigtiff: exit %d: "
                      "%s" % (name, big.returncode, big.stderr.strip())):
        failures.guard(name + " --bigtiff", check_tags, failures, name + " --bigtiff", big_tif,
                       source, version, True)
        failures.guard(name + " --bigtiff", check_bigtiff, failures, name + " --bigtiff", tif,
                       big_tif, source)
    failures.guard(name + ": every option", check_every_option, failures, cli, name, source, tif,
                   work)
    return (name, os.path.relpath(tif, work), source, levels, 42) if levels else None


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="zentrova-tiff-") as work:
        home = os.path.join(work, "home")
        os.mkdir(home)
        # The readers (vips, GDAL, OpenSlide) get the test's HOME too.
        os.environ["HOME"] = home
        cli = Cli(sys.argv[1], home)
        version = run(cli.path, "--version").stdout.split()[-1]
        sources = make_sources(work)
        served = [judged for judged in (judge(failures, cli, work, version, source)
                                        for source in sources) if judged]
        served += [judged for judged in (judge_webp(failures, cli, work, version, source)
                                         for source in sources) if judged]
        if served:
            server = Iipsrv(work)
            try:
                for name, relative, source, levels, floor in served:
                    failures.guard(name + ": iipsrv", check_iipsrv, failures, server, name,
                                   relative, source, levels, floor)
            finally:
                server.stop()
        photo = os.path.join(work, sources[0].stem + "-tiff", sources[0].stem + ".tif")
        if os.path.exists(photo):
            failures.guard("full disk", check_full_disk, failures, cli, sources[0], work, photo)
        failures.guard("the output over the source", check_not_source, failures, cli, work,
                       sources[0])
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())

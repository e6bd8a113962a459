#!/usr/bin/python3
"""JPEG 2000 sources judged by their pixels. Each case writes a JPEG 2000 file at test time
(opj_compress, vips, GDAL, or a JP2 wrapper written here around opj_compress's codestream), takes
OpenJPEG's own decoding of it as the oracle (opj_decompress to PNM or PAM, turned into a 24-bit
bitmap here: 16-bit samples and alpha by the rules the readers share), cuts both with
zentrova-cli and wants the two folders identical byte for byte. A profiled JP2 is judged against
the stored pixels converted by Pillow's ImageCms as colour_test.py converts them. Refusals, damaged
and cut-short files must end with exit 1 and one line naming the cause; a file that claims what
it cannot hold is refused before it takes memory. A tiled and a single-tile file go through every
option: --pyramid --viewer, --resume after a kill, parts gathered.

Usage: jpeg2000_test.py ZENTROVA_CLI MAKE_TEST_PROFILES [CASE-NAME-SUBSTRING]"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy
from PIL import Image, ImageCms

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import failures  # noqa: E402
from bitmaps import write_bmp  # noqa: E402
from folders import same_folders  # noqa: E402
from runs import parts_problem, resume_problem  # noqa: E402

CLI, MAKE_PROFILES = sys.argv[1], sys.argv[2]
ONLY = sys.argv[3] if len(sys.argv) > 3 else ""
WIDTH, HEIGHT = 517, 389  # a 4 x 4 grid whose image cells end mid-cell both ways
EMPTY_TEXT = "#102030"
EMPTY = numpy.array([0x10, 0x20, 0x30], dtype=numpy.uint32)
# What a refusal at the header may take: the program and its libraries, no pixels.
REFUSAL_RSS_KIB = 64 * 1024
WHOLE_LIMIT = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4


def run(*args, check=True):
    result = subprocess.run(list(args), capture_output=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.decode().strip()))
    return result


def cut(source, folder, *options):
    result = subprocess.run([CLI, "-q", "-j", "2", "--empty-color", EMPTY_TEXT, *options, "-o",
                             folder, source], capture_output=True, text=True)
    return result


class Failures(failures.Failures):
    def check(self, ok, case, what):
        return super().check(ok, "%s: %s" % (case, what))


def pattern(channels, width, height, bits=8):
    """Samples that touch every value, smooth enough in places for the wavelets to matter."""
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.int64)
    planes = [(x * 7 + y * 3), (x ^ y), ((x * y) >> 3), (x + 2 * y)][:channels]
    if bits == 16:
        planes = [(p * 263 + s * 20011) & 0xFFFF for s, p in enumerate(planes)]
        return numpy.stack(planes, -1).astype(numpy.uint16)
    return numpy.stack([p & 255 for p in planes], -1).astype(numpy.uint8)


def write_pnm(path, samples):
    """PGM or PPM of 8- or 16-bit samples (height x width x 1 or 3)."""
    height, width, channels = samples.shape
    maxval = 65535 if samples.dtype == numpy.uint16 else 255
    body = samples.astype(">u2").tobytes() if maxval == 65535 else samples.tobytes()
    with open(path, "wb") as out:
        out.write(b"P6" if channels == 3 else b"P5")
        out.write(b"\n%d %d\n%d\n" % (width, height, maxval) + body)
    return path


def read_pnm(path):
    """The samples of a PNM or PAM as opj_decompress writes them: (height x width x depth, max)."""
    data = open(path, "rb").read()
    if data.startswith(b"P7"):
        header, body = data.split(b"ENDHDR\n", 1)
        fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:]
                      if line and not line.startswith(b"#"))
        width, height = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
        depth, maxval = int(fields[b"DEPTH"]), int(fields[b"MAXVAL"])
    else:
        words, at = [], 2
        while len(words) < 3:
            while data[at:at + 1].isspace():
                at += 1
            if data[at:at + 1] == b"#":
                at = data.index(b"\n", at) + 1
                continue
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            words.append(int(data[at:end]))
            at = end
        body = data[at + 1:]
        width, height, maxval = words
        depth = 3 if data.startswith(b"P6") else 1
    kind = ">u2" if maxval > 255 else "u1"
    samples = numpy.frombuffer(body, dtype=kind, count=width * height * depth)
    return samples.reshape(height, width, depth).astype(numpy.uint32), maxval


def to_bitmap_rgb(samples, maxval):
    """8-bit RGB by the readers' rules: 16-bit scaled, grey replicated, alpha blended over the
    empty colour."""
    if maxval == 65535:
        samples = (samples * 255 + 32767) // 65535
    elif maxval != 255:
        raise RuntimeError("a %d-level oracle" % maxval)
    depth = samples.shape[2]
    colour = samples[:, :, :3] if depth >= 3 else numpy.repeat(samples[:, :, :1], 3, axis=2)
    if depth in (2, 4):
        alpha = samples[:, :, depth - 1:depth]
        colour = (alpha * colour + (255 - alpha) * EMPTY + 127) // 255
    return colour.astype(numpy.uint8)


class Workshop:
    """Inputs and oracles, made in one folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        run(MAKE_PROFILES, folder)
        self.icc = {name: open(self.path(name + ".icc"), "rb").read()
                    for name in ("wide", "grey")}
        self.inputs = {}

    def path(self, name):
        return os.path.join(self.folder, name)

    def image(self, channels, bits=8, width=WIDTH, height=HEIGHT):
        """An input opj_compress reads: PGM, PPM or (with alpha) PNG."""
        key = (channels, bits, width, height)
        if key not in self.inputs:
            samples = pattern(channels, width, height, bits)
            if channels in (1, 3):
                name = "in-%d-%d-%dx%d.%s" % (channels, bits, width, height,
                                              "pgm" if channels == 1 else "ppm")
                self.inputs[key] = write_pnm(self.path(name), samples)
            else:
                name = "in-%d-%d-%dx%d.png" % (channels, bits, width, height)
                mode = {2: "LA", 4: "RGBA"}[channels]
                Image.fromarray(samples, mode).save(self.path(name))
                self.inputs[key] = self.path(name)
        return self.inputs[key]

    def compress(self, name, channels, *options, bits=8, width=WIDTH, height=HEIGHT):
        out = self.path(name)
        run("opj_compress", "-i", self.image(channels, bits, width, height), "-o", out, *options)
        return out

    def raw(self, name, planes, subsampling, bits, signed, *options):
        """opj_compress of raw planes, one per component, each subsampled (dx, dy)."""
        source = self.path(name + ".raw")
        with open(source, "wb") as out:
            for plane, (dx, dy) in zip(planes, subsampling):
                sub = plane[::dy, ::dx]
                out.write(sub.astype("<u2" if bits > 8 else "u1").tobytes())
        height, width = planes[0].shape
        layout = ":".join("%dx%d" % s for s in subsampling)
        form = "%d,%d,%d,%d,%s@%s" % (width, height, len(planes), bits, "s" if signed else "u",
                                      layout)
        out = self.path(name)
        run("opj_compress", "-i", source, "-o", out, "-F", form, *options)
        return out

    def oracle(self, source, *options):
        """opj_decompress's pixels as a 24-bit bitmap."""
        decoded = source + ".oracle.ppm"
        run("opj_decompress", "-quiet", "-i", source, "-o", decoded, *options)
        samples, maxval = read_pnm(decoded)
        rgb = to_bitmap_rgb(samples, maxval)
        out = source + ".oracle.bmp"
        write_bmp(out, rgb.tobytes(), rgb.shape[1], rgb.shape[0])
        return out


def box(kind, body):
    return struct.pack(">I", 8 + len(body)) + kind + body


def jp2_around(codestream, colour, extra=b""):
    """A JP2 file around a codestream: signature, file type, a header of ihdr, the colr box
    Colour and the boxes Extra, then the codestream."""
    data = open(codestream, "rb").read()
    at = data.index(b"\xff\x51")
    x1, y1, x0, y0 = struct.unpack(">IIII", data[at + 6:at + 22])
    count = struct.unpack(">H", data[at + 38:at + 40])[0]
    bits = data[at + 40]
    header = box(b"ihdr", struct.pack(">IIHBBBB", y1 - y0, x1 - x0, count, bits, 7, 0, 0))
    return (box(b"jP  ", b"\r\n\x87\n") + box(b"ftyp", b"jp2 \0\0\0\0jp2 ") +
            box(b"jp2h", header + box(b"colr", colour) + extra) + box(b"jp2c", data))


def enumerated(space):
    return struct.pack(">BBBI", 1, 0, 0, space)


def written(shop, name, data):
    out = shop.path(name)
    with open(out, "wb") as file:
        file.write(data)
    return out


def to_srgb(image, icc):
    """The stored pixels through their profile as the readers convert them (colour_test.py)."""
    profile = ImageCms.ImageCmsProfile(io.BytesIO(icc))
    return ImageCms.profileToProfile(image, profile, ImageCms.createProfile("sRGB"),
                                     renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC,
                                     outputMode="RGB",
                                     flags=ImageCms.FLAGS["BLACKPOINTCOMPENSATION"])


def profiled_case(shop, name, channels, icc):
    """A JP2 with an ICC profile in its colr box, and its stored pixels converted by ImageCms."""
    codestream = shop.compress(name + ".j2k", channels, "-t", "128,128")
    source = written(shop, name, jp2_around(codestream, struct.pack(">BBB", 2, 0, 0) + icc))
    samples, _ = read_pnm(shop.oracle(codestream).replace(".bmp", ".ppm"))
    stored = Image.fromarray(samples[:, :, 0].astype(numpy.uint8) if channels == 1
                             else samples.astype(numpy.uint8), "L" if channels == 1 else "RGB")
    out = shop.path(name + ".profiled.bmp")
    write_bmp(out, to_srgb(stored, icc).tobytes(), WIDTH, HEIGHT)
    return source, out


def sycc_planes(width=WIDTH, height=HEIGHT, bits=8):
    y, x = numpy.mgrid[0:height, 0:width]
    top = (1 << bits) - 1
    return [(x * 3 + y) % (top + 1), (128 + (x - y) // 3) % (top + 1),
            (100 + (x * y) // 97) % (top + 1)]


def pixel_cases(shop):
    """(name, make: returns (source, oracle), cut options)."""
    def opj(name, channels, *options, bits=8, width=WIDTH, height=HEIGHT, upsample=False):
        def make():
            source = shop.compress(name, channels, *options, bits=bits, width=width,
                                   height=height)
            return source, shop.oracle(source, *(["-upsample"] if upsample else []))
        return make

    def raw(name, subsampling, *options, bits=8, upsample=False, planes=None):
        def make():
            source = shop.raw(name, planes or sycc_planes(bits=bits), subsampling, bits, False,
                              *options)
            return source, shop.oracle(source, *(["-upsample"] if upsample else []))
        return make

    def sycc_jp2():
        codestream = shop.raw("sycc444.j2k", sycc_planes(), [(1, 1)] * 3, 8, False, "-mct", "0")
        source = written(shop, "sycc444.jp2", jp2_around(codestream, enumerated(18)))
        return source, shop.oracle(source)

    def tool(name, command):
        def make():
            source = shop.path(name)
            run(*command(shop.image(3), source))
            return source, shop.oracle(source)
        return make

    return [
        ("tiles of 128, lossless 5/3, jp2", opj("t128.jp2", 3, "-t", "128,128"), []),
        ("tiles of 256, lossy 9/7, raw codestream",
         opj("t256.j2k", 3, "-t", "256,256", "-I", "-r", "12"), []),
        ("tiles of 1000 on 1300 x 1100, lossy",
         opj("t1000.jp2", 3, "-t", "1000,1000", "-I", "-q", "38", width=1300, height=1100), []),
        ("tiles of 200 x 72, image and tiles offset",
         opj("offset.j2k", 3, "-t", "200,72", "-d", "37,21", "-T", "11,5"), []),
        ("a single tile, lossless", opj("single.j2k", 3), []),
        ("a single tile, 9/7, eight resolutions", opj("single97.jp2", 3, "-I", "-r", "20", "-n", "8"),
         []),
        ("a single tile, offset origin, precincts",
         opj("single-offset.j2k", 3, "-d", "13,7", "-c", "[128,128],[64,64]", "-b", "16,16"), []),
        ("tiles of 256, precincts and small code-blocks, RPCL, layers",
         opj("precincts.jp2", 3, "-t", "256,256", "-c", "[64,64],[32,32]", "-b", "16,16", "-n",
             "4", "-p", "RPCL", "-r", "40,10,1"), []),
        ("tiles of 128, tile-parts by resolution, SOP and EPH",
         opj("parts.j2k", 3, "-t", "128,128", "-TP", "R", "-SOP", "-EPH", "-I", "-r", "8"), []),
        ("grey, tiles of 128", opj("grey.jp2", 1, "-t", "128,128"), []),
        ("grey, 16 bits, single tile, lossy", opj("grey16.j2k", 1, "-I", "-r", "6", bits=16), []),
        ("RGB, 16 bits, tiles of 256", opj("rgb16.jp2", 3, "-t", "256,256", bits=16), []),
        ("RGB, 16 bits, single tile, 9/7", opj("rgb16-97.j2k", 3, "-I", "-r", "10", bits=16), []),
        ("RGBA with cdef, tiles of 128", opj("rgba.jp2", 4, "-t", "128,128"), []),
        ("RGBA, raw codestream, single tile", opj("rgba.j2k", 4, "-I", "-r", "5"), []),
        ("grey and alpha with cdef, single tile", opj("la.jp2", 2), []),
        ("sYCC 4:2:0, tiles of 128", raw("sycc420.j2k", [(1, 1), (2, 2), (2, 2)], "-mct", "0",
                                         "-t", "128,128"), []),
        ("sYCC 4:2:2, single tile, 9/7", raw("sycc422.j2k", [(1, 1), (2, 1), (2, 1)], "-mct", "0",
                                             "-I"), []),
        ("sYCC 4:2:0, 16 bits", raw("sycc420-16.j2k", [(1, 1), (2, 2), (2, 2)], "-mct", "0",
                                    bits=16), []),
        ("sYCC 4:4:4 said by the colr box", sycc_jp2, []),
        ("components subsampled down only, upsampled",
         raw("down.j2k", [(1, 1), (1, 2), (1, 2)], "-mct", "0", "-t", "128,128", upsample=True),
         []),
        ("grey and alpha subsampled 2 x 2, upsampled",
         raw("la-sub.j2k", [(1, 1), (2, 2)], upsample=True, planes=sycc_planes()[:2]), []),
        ("vips jp2ksave, tiles of 512, lossy",
         tool("vips.jp2", lambda i, o: ["vips", "jp2ksave", i, o, "--tile-width", "96",
                                        "--tile-height", "160", "--Q", "60"]), []),
        ("vips jp2ksave, chroma subsampled",
         tool("vips-sub.jp2", lambda i, o: ["vips", "jp2ksave", i, o, "--subsample-mode", "on"]),
         []),
        ("gdal JP2OpenJPEG, blocks of 200 x 150",
         tool("gdal.jp2", lambda i, o: ["gdal_translate", "-q", "-of", "JP2OpenJPEG", "-co",
                                        "BLOCKXSIZE=200", "-co", "BLOCKYSIZE=150", "-co",
                                        "QUALITY=30", i, o]), []),
        ("an ICC profile in the colr box, RGB",
         lambda: profiled_case(shop, "wide.jp2", 3, shop.icc["wide"]), []),
        ("an ICC profile in the colr box, grey",
         lambda: profiled_case(shop, "grey-icc.jp2", 1, shop.icc["grey"]), []),
    ]


def check_pixels(failures, shop, name, source, oracle, options):
    theirs, ours = shop.path("theirs"), shop.path("ours")
    shutil.rmtree(theirs, ignore_errors=True)
    shutil.rmtree(ours, ignore_errors=True)
    result = cut(source, ours, *options)
    failures.check(result.returncode == 0, name,
                   "exit %d: %s" % (result.returncode, result.stderr.strip()))
    expected = cut(oracle, theirs, *options)
    failures.check(expected.returncode == 0, name,
                   "the oracle did not cut: " + expected.stderr.strip())
    if result.returncode == 0 and expected.returncode == 0:
        difference = same_folders(theirs, ours)
        failures.check(difference is None, name, str(difference))
        failures.check(result.stdout == expected.stdout, name, "another completion message")


def refusal_cases(shop):
    """(name, make the source, the one line zentrova-cli ends with)."""
    def raw(name, channels, bits, signed):
        return lambda: shop.raw(name, sycc_planes(bits=min(bits, 8))[:channels],
                                [(1, 1)] * channels, bits, signed)

    def coloured(name, channels, colour, extra=b""):
        def make():
            codestream = shop.compress(name + ".j2k", channels)
            return written(shop, name, jp2_around(codestream, colour, extra))
        return make

    palette = box(b"pclr", struct.pack(">HBB", 2, 3, 7) + bytes(6))
    return [
        ("signed samples", raw("signed.j2k", 1, 8, True),
         "JPEG 2000 of signed samples is not supported."),
        ("12-bit samples", raw("twelve.j2k", 3, 12, False),
         "JPEG 2000 of 12-bit samples is not supported."),
        ("CMYK", coloured("cmyk.jp2", 4, enumerated(12)),
         "JPEG 2000 of CMYK pixels is not supported."),
        ("Lab", coloured("lab.jp2", 3, enumerated(14)), "JPEG 2000 of Lab pixels is not supported."),
        ("e-sYCC", coloured("esycc.jp2", 3, enumerated(24)),
         "JPEG 2000 of e-sYCC pixels is not supported."),
        ("an unknown colour space", coloured("space.jp2", 3, enumerated(99)),
         "JPEG 2000 of colour space 99 is not supported."),
        ("a palette", coloured("pclr.jp2", 1, enumerated(16), palette),
         "JPEG 2000 of palette (pclr) components is not supported."),
        ("sYCC subsampled 4 x 1",
         lambda: shop.raw("sycc411.j2k", sycc_planes(), [(1, 1), (4, 1), (4, 1)], 8, False,
                          "-mct", "0"),
         "JPEG 2000 of sYCC components subsampled 4 x 1 is not supported."),
        ("sYCC 4:2:0 on an odd origin",
         lambda: shop.raw("sycc-odd.j2k", sycc_planes(), [(1, 1), (2, 2), (2, 2)], 8, False,
                          "-mct", "0", "-d", "1,0"),
         "JPEG 2000 of subsampled sYCC on an odd image origin is not supported."),
        ("chroma split by tiles of odd width",
         lambda: shop.raw("odd-tiles.j2k", sycc_planes(), [(1, 1), (2, 2), (2, 2)], 8, False,
                          "-mct", "0", "-t", "127,128"),
         "JPEG 2000 of components subsampled 2 x 2 across tile edges or an unaligned origin is "
         "not supported."),
    ]


def check_refusals(failures, shop):
    for name, make, line in refusal_cases(shop):
        if ONLY not in name:
            continue
        folder = shop.path("refused")
        shutil.rmtree(folder, ignore_errors=True)
        result = cut(make(), folder)
        failures.check(result.returncode == 1, name, "exit %d" % result.returncode)
        failures.check(result.stderr == line + "\n", name, "stderr %r" % result.stderr)
        failures.check(not os.path.exists(folder), name, "a folder was made")


def tile_parts(data):
    """(tile, offset, length) of every tile-part of a raw codestream."""
    at = 2
    while struct.unpack(">H", data[at:at + 2])[0] != 0xFF90:
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    parts = []
    while data[at:at + 2] == b"\xff\x90":
        tile, length = struct.unpack(">HI", data[at + 4:at + 10])
        parts.append((tile, at, length))
        at += length
    return parts


def with_size(data, width, height, tile_width, tile_height):
    """The codestream with its SIZ marker claiming another image and tile size."""
    data = bytearray(data)
    at = data.index(b"\xff\x51")
    data[at + 6:at + 14] = struct.pack(">II", width, height)
    data[at + 22:at + 30] = struct.pack(">II", tile_width, tile_height)
    return bytes(data)


def damaged_cases(shop):
    """(name, make the file, the cause named after 'Cannot read file "<file>". ')."""
    def tiled():
        return open(shop.compress("t64.j2k", 3, "-t", "128,128"), "rb").read()

    def without_last_tiles():
        data = tiled()
        parts = tile_parts(data)
        return written(shop, "missing.j2k", data[:parts[-4][1]] + b"\xff\xd9")

    def claims_65535_tiles():
        small = open(shop.compress("sixteen.j2k", 3, "-t", "64,64", width=256, height=256),
                     "rb").read()
        return written(shop, "claims.j2k", with_size(small, 255 * 64, 257 * 64, 64, 64))

    def stray_tile():
        data = bytearray(tiled())
        at = tile_parts(data)[-1][1] + 4
        data[at:at + 2] = struct.pack(">H", 20)
        return written(shop, "stray.j2k", bytes(data))

    return [
        ("four tiles missing", without_last_tiles,
         "The JPEG 2000 codestream lacks 4 of its 20 tiles (the first missing is tile 16): the "
         "file is cut short or damaged."),
        ("a codestream that claims 65535 tiles and holds 16", claims_65535_tiles,
         "The JPEG 2000 codestream lacks 65519 of its 65535 tiles (the first missing is tile "
         "16): the file is cut short or damaged."),
        ("a tile-part of a tile that does not exist", stray_tile,
         "A JPEG 2000 tile-part names tile 20 of a codestream of 20 tiles."),
        ("a SIZ marker cut short", lambda: written(shop, "nosiz.j2k", b"\xff\x4f\xff\x51\x00\x05xyz"),
         "The JPEG 2000 file is cut short in its SIZ marker."),
        ("a SIZ marker of the wrong length",
         lambda: written(shop, "badsiz.j2k", b"\xff\x4f\xff\x51\x00\x05" + bytes(60)),
         "The JPEG 2000 SIZ marker is damaged."),
    ]


def check_damaged(failures, shop):
    for name, make, cause in damaged_cases(shop):
        if ONLY not in name:
            continue
        source = make()
        folder = shop.path("damaged")
        shutil.rmtree(folder, ignore_errors=True)
        result, rss = cut_measured(source, folder)
        failures.check(result[0] == 1, name, "exit %d" % result[0])
        failures.check(result[1] == 'Cannot read file "%s". %s\n' % (source, cause), name,
                       "stderr %r" % result[1])
        failures.check(rss <= REFUSAL_RSS_KIB, name, "peak RSS %d KiB" % rss)


def cut_measured(source, folder, *options):
    """(exit code, stderr) of a cut, and its peak RSS in KiB as GNU time measures it: a child
    forked from this process would count the test's own pages until it execs."""
    with tempfile.NamedTemporaryFile("r") as peak:
        result = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name, CLI, "-q",
                                 *options, "-o", folder, source], capture_output=True, text=True)
        return (result.returncode, result.stderr), int(peak.read().split()[-1])


def check_hostile(failures, shop):
    """A single tile or a row of tiles that would take more than a quarter of memory to decode
    is refused at once, in a file of a few kilobytes."""
    small = open(shop.compress("hostile.j2k", 3, width=64, height=64), "rb").read()
    side = 1 << 18  # a band 262144 pixels wide, and as many rows of code-blocks
    tiles = open(shop.compress("hostile-tiles.j2k", 3, "-t", "32,32", width=64, height=64),
                 "rb").read()
    tile_side = 1 << 16  # four tiles 65536 square: one row of them takes 24 GiB
    cases = [("a single tile of 262144 x 262144", with_size(small, side, side, side, side),
              "A band of this single-tile JPEG 2000 takes "),
             ("tiles of 65536 x 65536", with_size(tiles, 2 * tile_side, 2 * tile_side, tile_side,
                                                  tile_side),
              "A row of this JPEG 2000's tiles takes ")]
    for name, data, what in cases:
        if ONLY not in name:
            continue
        source = written(shop, name.replace(" ", "-") + ".j2k", data)
        folder = shop.path("hostile")
        shutil.rmtree(folder, ignore_errors=True)
        (code, stderr), rss = cut_measured(source, folder)
        lines = stderr.splitlines()
        failures.check(code == 1, name, "exit %d" % code)
        failures.check(len(lines) == 1 and lines[0].startswith(
            'Cannot read file "%s". %s' % (source, what)) and
            "more than a quarter of this machine's memory" in lines[0], name,
            "stderr %r" % stderr)
        failures.check(rss <= REFUSAL_RSS_KIB, name, "peak RSS %d KiB" % rss)
        failures.check(not os.path.exists(folder), name, "a folder was made")


def check_truncations(failures, shop):
    """Files cut short anywhere are refused naming the file, before the first segment."""
    sources = [("tiles", shop.compress("cut.j2k", 3, "-t", "128,128")),
               ("jp2 tiles", shop.compress("cut.jp2", 3, "-t", "256,256", "-I", "-r", "4")),
               ("single tile", shop.compress("cut1.jp2", 3))]
    for kind, path in sources:
        data = open(path, "rb").read()
        for fraction in (0.001, 0.02, 0.5, 0.97):
            name = "%s cut at %.1f%%" % (kind, fraction * 100)
            if ONLY not in name:
                continue
            short = written(shop, "short" + os.path.splitext(path)[1],
                            data[:max(20, int(len(data) * fraction))])
            folder = shop.path("short")
            shutil.rmtree(folder, ignore_errors=True)
            result = cut(short, folder)
            lines = result.stderr.splitlines()
            failures.check(result.returncode == 1, name, "exit %d" % result.returncode)
            failures.check(len(lines) == 1 and lines[0].startswith(
                'Cannot read file "%s". The JPEG 2000 ' % short) and "cut short" in lines[0],
                name, "stderr %r" % result.stderr)
            failures.check(not os.path.exists(folder), name, "a folder was made")


def corrupt_last_tile(shop, name, source):
    """The codestream with its last tile's packets overwritten: only decoding it can tell."""
    data = bytearray(open(source, "rb").read())
    tile, at, length = tile_parts(data)[-1]
    data[at + 14:at + length] = b"\xff" * (length - 14)
    return written(shop, name, bytes(data))


def check_failure_mid_run(failures, shop):
    """A tile that does not decode fails the run in one line naming OpenJPEG's cause; the
    segments written before are whole, and a part whose band does not reach it is cut."""
    name = "a tile that does not decode"
    if ONLY not in name:
        return
    source = corrupt_last_tile(shop, "bad-tile.j2k",
                               shop.compress("bad.j2k", 3, "-t", "128,128", height=1100))
    folder = shop.path("bad")
    shutil.rmtree(folder, ignore_errors=True)
    result = cut(source, folder)
    lines = result.stderr.splitlines()
    failures.check(result.returncode == 1, name, "exit %d" % result.returncode)
    failures.check(len(lines) >= 1 and lines[0].startswith(
        'Cannot read file "%s". OpenJPEG: ' % source), name, "stderr %r" % result.stderr)
    segments = [s for s in os.listdir(folder) if s.endswith(".jpg")] if os.path.isdir(
        folder) else []
    for segment in segments:
        decoded = subprocess.run(["djpeg", os.path.join(folder, segment)], capture_output=True)
        failures.check(decoded.returncode == 0 and not decoded.stderr, name,
                       segment + " is not whole")
    part = shop.path("bad-part")
    shutil.rmtree(part, ignore_errors=True)
    result = cut(source, part, "--part", "0/4")
    failures.check(result.returncode == 0, name, "the top part: " + result.stderr.strip())


def check_parts(failures, shop, name, source, one, *options):
    """Four parts cut in reverse order and gathered give the folder One."""
    problem = parts_problem(CLI, cut, source, one, shop.path("parts"), *options)
    failures.check(problem is None, name, problem)


def every_option(failures, shop, name, source, oracle):
    """--pyramid --viewer against the oracle's, stopped by SIGKILL and resumed, and as parts
    gathered."""
    options = ["--pyramid", "--viewer"]
    one, theirs = shop.path("one"), shop.path("one-oracle")
    for folder in (one, theirs):
        shutil.rmtree(folder, ignore_errors=True)
    result = cut(source, one, *options)
    failures.check(result.returncode == 0, name, "one run: " + result.stderr.strip())
    # The viewer's page names its source: the oracle takes the same name in a folder of its own.
    named = os.path.join(shop.path("oracle-named"), os.path.basename(source))
    os.makedirs(os.path.dirname(named), exist_ok=True)
    shutil.copyfile(oracle, named)
    cut(named, theirs, *options)
    failures.check(same_folders(theirs, one) is None, name,
                   "against the oracle: %s" % same_folders(theirs, one))
    check_parts(failures, shop, name, source, one, *options)

    problem = resume_problem(CLI, source, shop.path("resumed"), "Segment_3_2_0.jpg", one,
                             "--empty-color", EMPTY_TEXT, *options)
    failures.check(problem is None, name, problem)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="zentrova-jpeg2000-") as folder:
        shop = Workshop(folder)
        for name, make, options in pixel_cases(shop):
            if ONLY in name:
                failures.guard(name, lambda: check_pixels(failures, shop, name, *make(), options))
        failures.guard("refusals", check_refusals, failures, shop)
        failures.guard("damaged", check_damaged, failures, shop)
        failures.guard("hostile", check_hostile, failures, shop)
        failures.guard("truncations", check_truncations, failures, shop)
        failures.guard("mid-run", check_failure_mid_run, failures, shop)
        for name, options in (("every option, tiles of 256", ["-t", "256,256", "-I", "-r", "6"]),
                              ("every option, a single tile", ["-I", "-r", "6"])):
            if ONLY in name:
                source = shop.compress(name.split(", ")[1].replace(" ", "-") + ".jp2", 3,
                                       *options, width=1100, height=900)
                failures.guard(name, every_option, failures, shop, name, source,
                               shop.oracle(source))
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())

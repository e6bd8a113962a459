#!/usr/bin/python3
"""Sources of every format, judged by their pixels: each case writes one image with an independent
writer (ImageMagick, tiffcp, Pillow, vips, GDAL) and an oracle bitmap of the pixels that image
must give (the same pixels; djpeg's decoding of a JPEG; the conversion rules applied here in
Python to 16-bit and alpha sources), cuts both with zentrova-cli and wants the two folders
identical byte for byte. Refusals and files cut short must end with exit 1 and one line naming
the cause, keeping the segments written before whole. A TIFF and a JPEG source go through every
option: --pyramid --viewer, --resume after a kill, parts gathered.

Usage: sources_test.py ZENTROVA_CLI [CASE-NAME-SUBSTRING]"""

import array
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import failures  # noqa: E402
from bitmaps import blend, png_chunk  # noqa: E402
from bitmaps import write_bmp as write_bmp_sized  # noqa: E402
from folders import same_folders  # noqa: E402
from runs import resume_problem  # noqa: E402

CLI = sys.argv[1]
ONLY = sys.argv[2] if len(sys.argv) > 2 else ""
WIDTH, HEIGHT = 517, 389  # a 4 x 4 grid whose image cells end mid-cell both ways

EMPTY = (0x10, 0x20, 0x30)  # the empty colour the alpha cases blend over
EMPTY_TEXT = "#102030"


def write_bmp(path, rgb, width=WIDTH, height=HEIGHT):
    write_bmp_sized(path, rgb, width, height)


def pattern_rgb(width=WIDTH, height=HEIGHT):
    data = bytearray(width * height * 3)
    at = 0
    for y in range(height):
        for x in range(width):
            data[at] = (x * 7 + y * 3) & 255
            data[at + 1] = (x ^ y) & 255
            data[at + 2] = ((x * y) >> 3) & 255
            at += 3
    return bytes(data)


def pattern_grey(width=WIDTH, height=HEIGHT):
    return bytes(((x * 5) ^ (y * 3)) & 255 for y in range(height) for x in range(width))


def pattern16(samples, width=WIDTH, height=HEIGHT):
    """Row-major 16-bit samples, every value of the range touched."""
    return [(x * 263 + y * 97 + s * 20011) & 0xFFFF
            for y in range(height) for x in range(width) for s in range(samples)]


def eight(value16):
    return (value16 * 255 + 32767) // 65535


def write_pnm(path, samples, channels, maxval, width=WIDTH, height=HEIGHT):
    magic = b"P6" if channels == 3 else b"P5"
    body = bytes(samples) if maxval == 255 else struct.pack(">%dH" % len(samples), *samples)
    with open(path, "wb") as out:
        out.write(magic + b"\n%d %d\n%d\n" % (width, height, maxval) + body)


def grey_to_rgb(grey):
    return bytes(v for g in grey for v in (g, g, g))


def run(*args, check=True):
    result = subprocess.run(list(args), capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.strip()))
    return result


def cut(source, folder, *options):
    return run(CLI, "-q", "-j", "2", *options, "-o", folder, source, check=False)


class Failures(failures.Failures):
    def check(self, ok, case, what):
        return super().check(ok, "%s: %s" % (case, what))


class Workshop:
    """Shared inputs, made once."""

    def __init__(self, folder, width=WIDTH, height=HEIGHT):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.rgb = pattern_rgb(width, height)
        self.grey = pattern_grey(width, height)
        self.ppm = self.path("base.ppm")
        write_pnm(self.ppm, self.rgb, 3, 255, width, height)
        self.oracle = self.path("base.bmp")
        write_bmp(self.oracle, self.rgb, width, height)
        self.pgm = self.path("grey.pgm")
        write_pnm(self.pgm, self.grey, 1, 255, width, height)
        self.grey_oracle = self.path("grey.bmp")
        write_bmp(self.grey_oracle, grey_to_rgb(self.grey), width, height)
        self.plain_tiff = self.path("plain.tif")
        run("convert", self.ppm, "-compress", "none", self.plain_tiff)

    def path(self, name):
        return os.path.join(self.folder, name)


def tiffcp(shop, name, *options):
    out = shop.path(name)
    run("tiffcp", *options, shop.plain_tiff, out)
    return out


def same_pixels_cases(shop):
    """(name, make the source, the oracle bitmap): 8-bit RGB written every way."""
    def pillow(name, mode_data, **save):
        def make():
            out = shop.path(name)
            Image.frombytes(mode_data[0], (WIDTH, HEIGHT), mode_data[1]).save(out, **save)
            return out
        return make

    rgb = ("RGB", shop.rgb)
    return [
        ("tiff strips of 1 row, uncompressed", lambda: tiffcp(shop, "r1.tif", "-c", "none", "-r", "1"), shop.oracle),
        ("tiff strips of 7 rows, LZW with predictor", lambda: tiffcp(shop, "r7.tif", "-c", "lzw:2", "-r", "7"), shop.oracle),
        ("tiff one strip, Deflate with predictor", lambda: tiffcp(shop, "r0.tif", "-c", "zip:2", "-r", str(HEIGHT)), shop.oracle),
        ("tiff one strip, uncompressed", lambda: tiffcp(shop, "r0n.tif", "-c", "none", "-r", str(HEIGHT)), shop.oracle),
        ("tiff PackBits strips", lambda: tiffcp(shop, "pb.tif", "-c", "packbits", "-r", "16"), shop.oracle),
        ("tiff ZSTD strips", lambda: tiffcp(shop, "zstd.tif", "-c", "zstd", "-r", "64"), shop.oracle),
        ("tiff tiles of 16, Deflate", lambda: tiffcp(shop, "t16.tif", "-t", "-w", "16", "-l", "16", "-c", "zip"), shop.oracle),
        ("tiff tiles of 256, uncompressed", lambda: tiffcp(shop, "t256.tif", "-t", "-w", "256", "-l", "256", "-c", "none"), shop.oracle),
        ("tiff tiles of 512, LZW", lambda: tiffcp(shop, "t512.tif", "-t", "-w", "512", "-l", "512", "-c", "lzw"), shop.oracle),
        ("tiff separate planes in strips", lambda: tiffcp(shop, "sep.tif", "-p", "separate", "-c", "lzw", "-r", "5"), shop.oracle),
        ("tiff separate planes in tiles", lambda: tiffcp(shop, "sept.tif", "-p", "separate", "-t", "-w", "32", "-l", "48", "-c", "zip"), shop.oracle),
        ("bigtiff tiles of 256, Deflate", lambda: tiffcp(shop, "big.tif", "-8", "-t", "-w", "256", "-l", "256", "-c", "zip"), shop.oracle),
        ("tiff written by vips, tiled Deflate", lambda: vips_tiff(shop), shop.oracle),
        ("tiff written by GDAL, tiled Deflate", lambda: gdal_tiff(shop), shop.oracle),
        ("tiff written by Pillow, Deflate", pillow("pil.tif", rgb, compression="tiff_adobe_deflate"), shop.oracle),
        ("png written by Pillow", pillow("pil.png", rgb), shop.oracle),
        ("png interlaced, by ImageMagick", lambda: convert(shop, "i.png", shop.ppm, "-interlace", "PNG"), shop.oracle),
        ("grey png", pillow("g.png", ("L", shop.grey)), shop.grey_oracle),
        ("grey tiff, min-is-black", pillow("g.tif", ("L", shop.grey)), shop.grey_oracle),
        ("grey tiff, min-is-white", lambda: convert(shop, "mw.tif", shop.pgm, "-define", "tiff:photometric=min-is-white"), shop.grey_oracle),
    ]


def tall_cases(shop):
    """(name, make the source): blocks that meet the grid's bands every way, in an image of
    five bands; the rows a band leaves of a tile or strip are the next band's."""
    return [
        ("tall tiff, tiles of 48 rows", lambda: tiffcp(shop, "t48.tif", "-t", "-w", "64", "-l", "48", "-c", "zip")),
        ("tall tiff, tiles of 512 rows", lambda: tiffcp(shop, "t512.tif", "-t", "-w", "512", "-l", "512", "-c", "lzw")),
        ("tall tiff, separate planes in strips of 100 rows", lambda: tiffcp(shop, "s100.tif", "-p", "separate", "-r", "100", "-c", "zip")),
        ("tall tiff, strips of 7 rows", lambda: tiffcp(shop, "r7.tif", "-r", "7", "-c", "lzw:2")),
        ("tall tiff, strips of 300 rows", lambda: tiffcp(shop, "r300.tif", "-r", "300", "-c", "zip")),
        ("tall tiff, separate planes in one strip", lambda: tiffcp(shop, "s1.tif", "-p", "separate", "-r", "1100", "-c", "zip")),
    ]


def convert(shop, name, *arguments):
    out = shop.path(name)
    run("convert", *arguments, out)
    return out


def vips_tiff(shop):
    out = shop.path("vips.tif")
    run("vips", "tiffsave", shop.ppm, out, "--tile", "--tile-width", "128", "--tile-height", "128",
        "--compression", "deflate")
    return out


def gdal_tiff(shop):
    out = shop.path("gdal.tif")
    run("gdal_translate", "-q", "-of", "GTiff", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE",
        "-co", "PHOTOMETRIC=RGB", shop.ppm, out)
    return out


def converted_cases(shop):
    """(name, make: returns (source, oracle), options): pixels that the rules change."""
    def bilevel():
        bits = bytes(255 if g >= 128 else 0 for g in shop.grey)
        pbm = shop.path("b.pgm")
        write_pnm(pbm, bits, 1, 255)
        out = convert(shop, "g4.tif", pbm, "-monochrome", "-compress", "Group4")
        oracle = shop.path("b.bmp")
        write_bmp(oracle, grey_to_rgb(bits))
        return out, oracle

    def grey_levels(bits_per_sample, container):
        levels = (1 << bits_per_sample) - 1
        grey = bytes((g * levels // 255) * 255 // levels for g in shop.grey)
        pgm = shop.path("l%d.pgm" % bits_per_sample)
        write_pnm(pgm, grey, 1, 255)
        oracle = shop.path("l%d.bmp" % bits_per_sample)
        write_bmp(oracle, grey_to_rgb(grey))
        if container == "png":
            out = convert(shop, "l%d.png" % bits_per_sample, pgm, "-depth", str(bits_per_sample),
                          "-define", "png:bit-depth=%d" % bits_per_sample,
                          "-define", "png:color-type=0")
        else:
            out = convert(shop, "l%d.tif" % bits_per_sample, pgm, "-depth", str(bits_per_sample))
        return out, oracle

    def palette(container):
        colours = [((i * 37) & 255, (i * 91) & 255, (255 - i * 13) & 255) for i in range(256)]
        index = bytes((x // 3 + y // 5) & 255 for y in range(HEIGHT) for x in range(WIDTH))
        image = Image.frombytes("P", (WIDTH, HEIGHT), index)
        image.putpalette([v for c in colours for v in c])
        out = shop.path("p." + container)
        image.save(out)
        oracle = shop.path("p.bmp")
        write_bmp(oracle, bytes(v for i in index for v in colours[i]))
        return out, oracle

    def sixteen(channels, container):
        samples = pattern16(channels)
        pnm = shop.path("s16-%d.p%sm" % (channels, "p" if channels == 3 else "g"))
        write_pnm(pnm, samples, channels, 65535)
        out = convert(shop, "s16-%d.%s" % (channels, container), pnm, "-depth", "16")
        eights = [eight(v) for v in samples]
        oracle = shop.path("s16-%d.bmp" % channels)
        write_bmp(oracle, bytes(eights) if channels == 3 else grey_to_rgb(eights))
        return out, oracle

    def alpha(mode, container):
        colour_count = 3 if mode == "RGBA" else 1
        data = bytearray()
        blended = bytearray()
        for y in range(HEIGHT):
            for x in range(WIDTH):
                a = (x * 3 + y) & 255
                colour = ([(x * 7 + y * 3) & 255, (x ^ y) & 255, ((x * y) >> 3) & 255]
                          if colour_count == 3 else [((x * 5) ^ (y * 3)) & 255])
                data += bytes(colour + [a])
                rgb = colour if colour_count == 3 else colour * 3
                blended += bytes(blend(a, c, e) for c, e in zip(rgb, EMPTY))
        out = shop.path("a-%s.%s" % (mode, container))
        Image.frombytes(mode, (WIDTH, HEIGHT), bytes(data)).save(out)
        oracle = shop.path("a-%s.bmp" % mode)
        write_bmp(oracle, bytes(blended))
        return out, oracle

    def transparent_colour():
        key = shop.rgb[0:3]
        out = shop.path("trns.png")
        Image.frombytes("RGB", (WIDTH, HEIGHT), shop.rgb).save(out, transparency=tuple(key))
        pixels = bytearray(shop.rgb)
        for at in range(0, len(pixels), 3):
            if pixels[at:at + 3] == key:
                pixels[at:at + 3] = bytes(EMPTY)
        oracle = shop.path("trns.bmp")
        write_bmp(oracle, bytes(pixels))
        return out, oracle

    def jpeg(name, *options):
        def make():
            out = convert(shop, name, shop.ppm if "gray" not in name else shop.pgm, *options)
            decoded = shop.path(name + ".bmp")
            with open(decoded, "wb") as bmp:
                bmp.write(run_bytes("djpeg", "-rgb", "-bmp", out))
            return out, decoded
        return make

    return [
        ("bilevel tiff, CCITT group 4", bilevel, []),
        ("2-bit grey png", lambda: grey_levels(2, "png"), []),
        ("4-bit grey png", lambda: grey_levels(4, "png"), []),
        ("4-bit grey tiff", lambda: grey_levels(4, "tif"), []),
        ("palette png", lambda: palette("png"), []),
        ("palette tiff", lambda: palette("tif"), []),
        ("16-bit RGB png", lambda: sixteen(3, "png"), []),
        ("16-bit RGB tiff", lambda: sixteen(3, "tif"), []),
        ("16-bit grey png", lambda: sixteen(1, "png"), []),
        ("16-bit grey tiff", lambda: sixteen(1, "tif"), []),
        ("RGBA png", lambda: alpha("RGBA", "png"), ["--empty-color", EMPTY_TEXT]),
        ("RGBA tiff", lambda: alpha("RGBA", "tif"), ["--empty-color", EMPTY_TEXT]),
        ("grey with alpha png", lambda: alpha("LA", "png"), ["--empty-color", EMPTY_TEXT]),
        ("png with a transparent colour", transparent_colour, ["--empty-color", EMPTY_TEXT]),
        ("baseline jpeg", jpeg("q95.jpg", "-quality", "95"), []),
        ("progressive jpeg", jpeg("prog.jpg", "-interlace", "JPEG"), []),
        ("grey jpeg", jpeg("gray.jpg", "-quality", "90"), []),
        ("jpeg with 4:2:0 chroma", jpeg("420.jpg", "-sampling-factor", "2x2"), []),
    ]


def run_bytes(*args):
    result = subprocess.run(list(args), capture_output=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.decode().strip()))
    return result.stdout


def refusal_cases(shop):
    """(name, make the source, the line zentrova-cli ends with)."""
    return [
        ("cmyk jpeg", lambda: convert(shop, "cmyk.jpg", shop.ppm, "-colorspace", "CMYK"),
         "CMYK JPEG without an embedded ICC profile is not supported: the profile is what says "
         "which colours its inks make."),
        ("cmyk tiff", lambda: convert(shop, "cmyk.tif", shop.ppm, "-colorspace", "CMYK"),
         "TIFF of CMYK (separated) pixels without an embedded ICC profile is not supported: the "
         "profile is what says which colours its inks make."),
        ("floating-point tiff", lambda: float_tiff(shop),
         "TIFF of floating-point samples is not supported."),
        ("lab tiff", lambda: convert(shop, "lab.tif", shop.ppm, "-colorspace", "Lab"),
         "TIFF of Lab pixels is not supported."),
    ]


def float_tiff(shop):
    out = shop.path("float.tif")
    Image.frombytes("F", (WIDTH, HEIGHT), struct.pack("<%df" % (WIDTH * HEIGHT), *(
        g / 255 for g in shop.grey))).save(out)
    return out


def truncation_cases(shop):
    """(name, the whole source, the bytes kept): each must fail once it reaches the cut."""
    strips = tiffcp(shop, "cut.tif", "-c", "lzw", "-r", "8")
    tiles = tiffcp(shop, "cutt.tif", "-c", "zip", "-t", "-w", "64", "-l", "64")
    jpeg = convert(shop, "cut.jpg", shop.ppm, "-quality", "90")
    png = shop.path("cut.png")
    Image.frombytes("RGB", (WIDTH, HEIGHT), shop.rgb).save(png)
    cases = []
    for name, path in (("lzw strips", strips), ("deflate tiles", tiles), ("jpeg", jpeg),
                       ("png", png)):
        size = os.path.getsize(path)
        for fraction in (0.02, 0.5, 0.9):
            cases.append(("%s cut at %d%%" % (name, fraction * 100), path, int(size * fraction)))
    return cases


def check_pixels(failures, shop, name, source, oracle, options):
    theirs, ours = shop.path("theirs"), shop.path("ours")
    shutil.rmtree(theirs, ignore_errors=True)
    shutil.rmtree(ours, ignore_errors=True)
    result = cut(source, ours, *options)
    failures.check(result.returncode == 0, name, "exit %d: %s" % (result.returncode, result.stderr.strip()))
    expected = cut(oracle, theirs, *options)
    failures.check(expected.returncode == 0, name, "the oracle did not cut: " + expected.stderr.strip())
    if result.returncode == 0 and expected.returncode == 0:
        difference = same_folders(theirs, ours)
        failures.check(difference is None, name, str(difference))
        failures.check(result.stdout == expected.stdout, name, "another completion message")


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


# What a source may hold of an image it can only decode whole: a quarter of the machine's memory.
WHOLE_LIMIT = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4
# The peak RSS a refusal at the header may take: the program and its libraries, no pixels.
REFUSAL_RSS_KIB = 64 * 1024


def hostile_tiff(path, width, height, block_width, block_height, planar):
    """A classic TIFF of RGB bytes in Deflate blocks (tiles, or strips when block_width is None)
    whose every block is one small blob of zeros: a few kilobytes on disk for any size."""
    across = 1 if block_width is None else -(-width // block_width)
    down = -(-height // block_height)
    planes = 3 if planar == 2 else 1
    count = across * down * planes
    block = (width if block_width is None else block_width) * block_height * (3 // planes)
    blob = zlib.compress(bytes(min(block, 1 << 20)))
    data_at = 8
    arrays_at = data_at + len(blob) + (len(blob) & 1)
    bits_at = arrays_at + 8 * count
    tiled = block_width is not None
    fields = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, bits_at), (259, 3, 1, 8),
              (262, 3, 1, 2), (277, 3, 1, 3), (284, 3, 1, planar)]
    fields += [(322, 4, 1, block_width), (323, 4, 1, block_height), (324, 4, count, arrays_at),
               (325, 4, count, arrays_at + 4 * count)] if tiled else [
        (273, 4, count, arrays_at), (278, 4, 1, block_height),
        (279, 4, count, arrays_at + 4 * count)]
    fields.sort()
    ifd_at = bits_at + 6 + 2
    with open(path, "wb") as out:
        out.write(b"II*\0" + struct.pack("<I", ifd_at) + blob + b"\0" * (len(blob) & 1))
        out.write(struct.pack("<%dI" % count, *[data_at] * count))
        out.write(struct.pack("<%dI" % count, *[len(blob)] * count))
        out.write(struct.pack("<3H", 8, 8, 8) + b"\0\0")
        out.write(struct.pack("<H", len(fields)))
        for tag, kind, n, value in fields:
            if n == 1 and kind == 3:
                out.write(struct.pack("<HHIHH", tag, kind, n, value, 0))
            else:
                out.write(struct.pack("<HHII", tag, kind, n, value))
        out.write(struct.pack("<I", 0))
    return path


def hostile_png(path, width, height):
    """An interlaced 8-bit RGB PNG of that size whose data stops after a few bytes."""
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height,
                                                                           8, 2, 0, 0, 1)))
        out.write(png_chunk(b"IDAT", zlib.compress(bytes(1000))) + png_chunk(b"IEND", b""))
    return path


def hostile_jpeg(path, side):
    """A progressive 4:4:4 JPEG whose frame claims side x side pixels: a small one with its
    SOF2's size changed."""
    small = io.BytesIO()
    Image.new("RGB", (64, 64), (90, 120, 150)).save(small, "JPEG", progressive=True,
                                                    subsampling=0, quality=90)
    data = bytearray(small.getvalue())
    at = data.index(b"\xff\xc2")
    data[at + 5:at + 9] = struct.pack(">HH", side, side)
    with open(path, "wb") as out:
        out.write(data)
    return path


def whole_refusal_cases(shop):
    """(name, make the file, what the refusal names): each holds more than twice what a source
    may hold whole, in a file of a few kilobytes."""
    over = 2 * WHOLE_LIMIT
    tile_width = -(-over // (3 * 65536) // 16) * 16
    strip_width = -(-over // (3 * 65536))
    return [
        ("a row of TIFF tiles 65536 tall",
         lambda: hostile_tiff(shop.path("tall-tiles.tif"), tile_width, 65536, 16, 65536, 1),
         "A row of this TIFF's tiles"),
        ("one strip of separate planes",
         lambda: hostile_tiff(shop.path("planes.tif"), strip_width, 65536, None, 65536, 2),
         "A strip of this TIFF"),
        ("an interlaced PNG",
         lambda: hostile_png(shop.path("interlaced.png"), 65536, -(-over // (3 * 65536))),
         "This interlaced PNG"),
        ("a progressive JPEG", lambda: hostile_jpeg(shop.path("progressive.jpg"), 65500),
         "This progressive JPEG"),
    ]


def check_whole_refusals(failures, shop):
    """A file that can only be decoded whole and would take more than a quarter of memory is
    refused at once, having held no pixels: one line, exit 1, a peak RSS of the program alone."""
    for name, make, what in whole_refusal_cases(shop):
        if ONLY not in name:
            continue
        if name == "a progressive JPEG" and 65500 * 65500 * 3 * 2 <= WHOLE_LIMIT:
            print("skipped %s: this machine may hold 65500 x 65500 pixels whole" % name)
            continue
        source = make()
        folder = shop.path("refused-whole")
        shutil.rmtree(folder, ignore_errors=True)
        with tempfile.TemporaryFile("w+") as errors:
            child = subprocess.Popen([CLI, "-q", "-o", folder, source],
                                     stdout=subprocess.DEVNULL, stderr=errors)
            _, status, usage = os.wait4(child.pid, 0)
            errors.seek(0)
            stderr = errors.read()
        lines = stderr.splitlines()
        code = os.waitstatus_to_exitcode(status)
        failures.check(code == 1, name, "exit %d" % code)
        failures.check(len(lines) == 1 and lines[0].startswith(
            'Cannot read file "%s". %s is decoded whole, which takes ' % (source, what))
                       and "more than a quarter of this machine's memory" in lines[0],
                       name, "stderr %r" % stderr)
        failures.check(not os.path.exists(folder), name, "a folder was made")
        failures.check(usage.ru_maxrss <= REFUSAL_RSS_KIB, name,
                       "peak RSS %d KiB, above %d" % (usage.ru_maxrss, REFUSAL_RSS_KIB))
        print("%s (%d bytes): refused at %d KiB of peak RSS: %s" % (
            name, os.path.getsize(source), usage.ru_maxrss, lines[0][:90] if lines else ""))


def check_truncations(failures, shop):
    for name, path, keep in truncation_cases(shop):
        if ONLY not in name:
            continue
        cut_file = shop.path("short" + os.path.splitext(path)[1])
        with open(path, "rb") as whole, open(cut_file, "wb") as short:
            short.write(whole.read(keep))
        folder = shop.path("short")
        shutil.rmtree(folder, ignore_errors=True)
        result = cut(cut_file, folder)
        lines = result.stderr.splitlines()
        failures.check(result.returncode == 1, name, "exit %d" % result.returncode)
        failures.check(len(lines) >= 1 and lines[0].startswith('Cannot read file "%s". ' % cut_file)
                       or (len(lines) >= 1 and "not supported" not in lines[0] and cut_file in lines[0]),
                       name, "stderr %r" % result.stderr)
        failures.check(len(lines) <= 2, name, "more than the error and how to finish: %r" % lines)
        for segment in os.listdir(folder) if os.path.isdir(folder) else []:
            if segment.endswith(".jpg"):
                decoded = subprocess.run(["djpeg", os.path.join(folder, segment)],
                                         capture_output=True)
                failures.check(decoded.returncode == 0 and not decoded.stderr, name,
                               segment + " is not whole")


# PNG rows as the format's five filters leave them, at every size of pixel the filters step by.
PNG_FILTERS = ("none", "sub", "up", "avg", "paeth")


def refiltered_png_cases(shop):
    """(name, make: returns (source, oracle), options): a PNG of each kind written again by
    vips (libpng) with one filter on every row; the pixels, and so the oracle, stay the same.
    The writers of the cases above pick Paeth or Sub for almost every row."""
    converted = {name: (make, options) for name, make, options in converted_cases(shop)}
    converted["8-bit grey png"] = (
        lambda: (pillow_png(shop, "g8.png", "L", shop.grey), shop.grey_oracle), [])
    converted["8-bit RGB png"] = (
        lambda: (pillow_png(shop, "rgb8.png", "RGB", shop.rgb), shop.oracle), [])
    converted["16-bit RGBA png"] = (lambda: sixteen_rgba(shop), ["--empty-color", EMPTY_TEXT])
    kinds = [("2-bit grey png", ["--bitdepth", "2"]), ("8-bit grey png", []),
             ("grey with alpha png", []), ("16-bit grey png", []), ("8-bit RGB png", []),
             ("RGBA png", []), ("16-bit RGB png", []), ("16-bit RGBA png", [])]
    cases = []
    for kind, save in kinds:
        make, options = converted[kind]
        for png_filter in PNG_FILTERS:
            def refiltered(make=make, save=save, png_filter=png_filter, kind=kind):
                source, oracle = make()
                out = shop.path("f-%s-%s.png" % (kind.replace(" ", "-"), png_filter))
                run("vips", "pngsave", source, out, "--filter", png_filter, *save)
                return out, oracle
            cases.append(("%s, every row %s" % (kind, png_filter), refiltered, options))
    cases.append(("png with data past its last row", lambda: (past_last_row(shop), shop.oracle), []))
    return cases


def past_last_row(shop):
    """Pillow's PNG with rows of zeros after the image in its stream, as libpng lets pass."""
    chunks = list(png_chunks(pillow_png(shop, "rows.png", "RGB", shop.rgb)))
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    out = shop.path("past.png")
    with open(out, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", chunks[0][1]))
        png.write(png_chunk(b"IDAT", zlib.compress(raw + bytes(5 * (3 * WIDTH + 1)))))
        png.write(png_chunk(b"IEND", b""))
    return out


def pillow_png(shop, name, mode, data):
    out = shop.path(name)
    Image.frombytes(mode, (WIDTH, HEIGHT), data).save(out)
    return out


def sixteen_rgba(shop):
    """16-bit red, green, blue and alpha (8-byte pixels) by ImageMagick from a PAM, and the
    pixels blended over the empty colour. The samples are kept as an array: the whole-image
    refusals measure this process's size in the program's peak RSS."""
    samples = array.array("H", pattern16(4))
    big_endian = array.array("H", samples)
    if sys.byteorder == "little":
        big_endian.byteswap()
    pam = shop.path("s16-4.pam")
    with open(pam, "wb") as out:
        out.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                  % (WIDTH, HEIGHT) + big_endian.tobytes())
    png = convert(shop, "s16-4.png", pam, "-depth", "16")
    blended = bytearray()
    for at in range(0, len(samples), 4):
        alpha = eight(samples[at + 3])
        blended += bytes(blend(alpha, eight(c), e) for c, e in zip(samples[at:at + 3], EMPTY))
    oracle = shop.path("s16-4.bmp")
    write_bmp(oracle, bytes(blended))
    return png, oracle


def damaged_png_cases(shop):
    """(name, make the file, the cause its refusal names): a PNG by Pillow whose image data is
    damaged after its header, each damage one the chunks' CRCs, the stream's Adler-32 or the
    rows' filter bytes show."""
    stride = 3 * WIDTH + 1
    chunks = list(png_chunks(pillow_png(shop, "whole.png", "RGB", shop.rgb)))
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    header = next(body for kind, body in chunks if kind == b"IHDR")

    def write(name, data, crc_flip=0):
        out = shop.path(name)
        with open(out, "wb") as png:
            png.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header))
            half = len(data) // 2
            png.write(png_chunk(b"IDAT", data[:half]) + png_chunk(b"IDAT", data[half:], crc_flip))
            png.write(png_chunk(b"IEND", b""))
        return out

    filter5 = bytearray(raw)
    filter5[stride * 300] = 5
    adler = bytearray(zlib.compress(raw))
    adler[-1] ^= 1
    header_check = bytearray(zlib.compress(raw))
    header_check[1] ^= 1
    return [
        ("png with a wrong IDAT checksum", lambda: write("crc.png", zlib.compress(raw), 1),
         "invalid chunk checksum"),
        ("png with a filter type past Paeth", lambda: write("f5.png", zlib.compress(bytes(filter5))),
         "invalid scanline filter"),
        ("png whose image data ends early",
         lambda: write("early.png", zlib.compress(raw[:stride * 300])), "IDAT stream too short"),
        ("png with a wrong Adler-32", lambda: write("adler.png", bytes(adler)), "IDAT stream error"),
        ("png with a wrong zlib header", lambda: write("zhead.png", bytes(header_check)),
         "IDAT stream error"),
    ]


def png_chunks(path):
    with open(path, "rb") as png:
        data = png.read()
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length


def check_damaged_pngs(failures, shop):
    for name, make, cause in damaged_png_cases(shop):
        if ONLY not in name:
            continue
        source = make()
        folder = shop.path("damaged")
        shutil.rmtree(folder, ignore_errors=True)
        result = cut(source, folder)
        lines = result.stderr.splitlines()
        failures.check(result.returncode == 1, name, "exit %d" % result.returncode)
        failures.check(len(lines) >= 1 and lines[0] == 'Cannot read file "%s". %s.' % (source, cause),
                       name, "stderr %r" % result.stderr)


def check_parts(failures, shop, name, source, one, *options):
    """Four parts cut in reverse order and gathered give the folder One."""
    parts = shop.path("parts")
    shutil.rmtree(parts, ignore_errors=True)
    for part in (3, 2, 1, 0):
        result = cut(source, parts, *options, "--part", "%d/4" % part)
        failures.check(result.returncode == 0, name, "part %d: %s" % (part, result.stderr.strip()))
    result = run(CLI, "--gather", "-o", parts, check=False)
    failures.check(result.returncode == 0, name, "gather: " + result.stderr.strip())
    failures.check(same_folders(one, parts) is None, name, "parts: %s" % same_folders(one, parts))


def check_tall(failures, folder):
    shop = Workshop(os.path.join(folder, "tall"), 300, 1100)
    for name, make in tall_cases(shop):
        if ONLY in name:
            source = make()
            check_pixels(failures, shop, name, source, shop.oracle, [])
            check_parts(failures, shop, name, source, shop.path("theirs"))


def same_as_one_run(failures, shop, name, source):
    """--pyramid --viewer in one run, stopped and resumed, and as parts gathered."""
    one = shop.path("one")
    shutil.rmtree(one, ignore_errors=True)
    result = cut(source, one, "--viewer")
    failures.check(result.returncode == 0, name, "one run: " + result.stderr.strip())
    check_parts(failures, shop, name, source, one, "--viewer")

    problem = resume_problem(CLI, source, shop.path("resumed"), "Segment_2_2_0.jpg", one,
                             "--viewer")
    failures.check(problem is None, name, problem)


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="zentrova-sources-") as folder:
        shop = Workshop(folder)
        for name, make, oracle in same_pixels_cases(shop):
            if ONLY in name:
                check_pixels(failures, shop, name, make(), oracle, [])
        for name, make, options in converted_cases(shop) + refiltered_png_cases(shop):
            if ONLY in name:
                source, oracle = make()
                check_pixels(failures, shop, name, source, oracle, options)
        check_tall(failures, folder)
        check_refusals(failures, shop)
        check_whole_refusals(failures, shop)
        check_truncations(failures, shop)
        check_damaged_pngs(failures, shop)
        if ONLY in "every option":
            same_as_one_run(failures, shop, "every option, tiff",
                            tiffcp(shop, "all.tif", "-c", "zip", "-t", "-w", "128", "-l", "128"))
            same_as_one_run(failures, shop, "every option, jpeg",
                            convert(shop, "all.jpg", shop.ppm, "-quality", "92"))
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())

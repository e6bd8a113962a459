#!/usr/bin/python3
"""WebP pyramids (--tile-format webp), judged from outside: for a table of image sizes, zentrova-cli
cuts a JPEG source that carries a 30 KB EXIF block with --layout xyz, dzi and iiif, and this test
checks every tile against the layouts' rules and against pixels it computes itself.
- Every .webp is decoded by dwebp (libwebp's own program) and must be a RIFF file holding exactly
  one VP8 chunk: no VP8X, EXIF, XMP or ICCP chunk, whatever the source held.
- Pixels: each tile against the image halved here (the 2 x 2 box average, rounded half up, over the
  pixels that exist; for xyz over the padded grid), as close as cwebp's encoding of those expected
  pixels at the program's settings comes (PSNR, and the mean error of the last row and column,
  where averaging in what lies past the image would show: the padding colour is far from the
  image's).
- Names and counts: xyz Segment_<z>_<x>_<y>.webp, 4^z a level, every tile 256 x 256; Deep Zoom
  Format="webp", levels 0 to ceil(log2(max(W, H))) with their tile counts and sizes; IIIF every
  URL info.json implies in jpg and in webp, of the promised size, webp listed in extraFormats and
  preferredFormats, nothing else there, and each jpg the same bytes as a JPEG run's.
- Defaults: --tile-format jpeg --quality 90 writes the bytes of a run without them; --quality 75
  gives JPEG tiles with libjpeg's quality-75 tables, in a pyramidal TIFF's JPEGTables too; a blank cell's encoding is reused as for JPEG
  (--stats counts as many encodings).
- Every option: a run killed by SIGKILL and resumed (once with a tile cut short by a byte, which
  the resume finds and writes again), and 4 parts cut in reverse order and gathered give the files
  of one run, byte for byte, for each layout; --resume and --gather with another
  format or quality are refused in one line naming it.
- Refusals of the command line: a format or quality without a pyramid, a quality outside
  1 ... 100. (--layout tiff with webp tiles is tiff_test.py's.)

Usage: webp_test.py ZENTROVA_CLI"""

import io
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folders import files_below, same_folders  # noqa: E402
from failures import Failures  # noqa: E402
from halving import halve  # noqa: E402
from iiif import implied_iiif_images  # noqa: E402
from runs import kill_when  # noqa: E402
from quality import error_of  # noqa: E402

CLI = sys.argv[1]
SIZES = [(1, 1), (255, 257), (1000, 700), (3000, 17)]
PADDING = (240, 240, 240)
PADDING_TEXT = "#F0F0F0"
TILE = 256
# The yardstick: cwebp's own encoding of the expected pixels with the program's settings (the
# default quality, method 4, no spatial noise shaping, no loop filter, one segment). A tile may fall short of it by this
# much, in PSNR and in the mean error of its last row or column; a tile that lost its place, its
# rows or its colours, or averaged in what lies past the image, is far worse.
CWEBP = ["-q", "95", "-m", "4", "-sns", "0", "-f", "0", "-segments", "1"]
PSNR_MARGIN = 0.5
EDGE_MARGIN = 1.0


def pattern(width, height):
    """Smooth colours with a fine texture, RGB, height x width x 3."""
    y, x = numpy.mgrid[0:height, 0:width]
    rgb = numpy.stack([20 + 60 * x // max(width, 1) + 6 * ((x // 3) % 2),
                       30 + 60 * y // max(height, 1) + 6 * ((y // 5) % 2),
                       10 + 40 * (x + y) // max(width + height, 1)], axis=2)
    return rgb.astype(numpy.uint8)


def write_source(path, rgb):
    """A JPEG at quality 100 with a large EXIF block, as cameras and Photoshop write."""
    exif = Image.Exif()
    exif[0x010E] = "x" * 30000  # ImageDescription
    Image.fromarray(rgb, "RGB").save(path, format="JPEG", quality=100, subsampling=0,
                                     exif=exif.tobytes())


def source_pixels(path):
    """The pixels as the program reads them: libjpeg-turbo's default decoding, as djpeg's."""
    return numpy.asarray(Image.open(path).convert("RGB"))


def cut(source, folder, *options):
    colours = [] if "--empty-color" in options else [
        "--border-color", PADDING_TEXT, "--empty-color", PADDING_TEXT]
    result = subprocess.run([CLI, "-q", *colours, *options, "-o", folder, source],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("zentrova-cli failed: " + result.stderr)
    return result.stdout + result.stderr


def webp_chunks(data):
    """The RIFF chunks of a WebP file, as (fourcc, length); raises on a broken structure."""
    if data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        raise ValueError("not a RIFF WEBP file")
    if struct.unpack("<I", data[4:8])[0] + 8 != len(data):
        raise ValueError("the RIFF length is not the file's")
    chunks, at = [], 12
    while at < len(data):
        fourcc, length = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks.append((fourcc, length))
        at += 8 + length + (length & 1)
    if at != len(data):
        raise ValueError("a chunk runs past the file")
    return chunks


def decode_webp(path, work):
    """The tile's pixels as dwebp decodes them."""
    out = os.path.join(work, "decoded.ppm")
    subprocess.run(["dwebp", "-quiet", path, "-ppm", "-o", out], check=True)
    return numpy.asarray(Image.open(out).convert("RGB"))


class TileJudge:
    """Checks WebP tiles one by one and keeps the worst figures for the report."""

    def __init__(self, failures, work):
        self.failures, self.work = failures, work
        self.worst_psnr, self.worst_edge, self.count = 99.0, -99.0, 0
        self.lowest_psnr, self.same_bytes = 99.0, 0

    def yardstick(self, expected):
        """cwebp's encoding of Expected: its bytes, and its error against Expected."""
        ppm, out = os.path.join(self.work, "expected.ppm"), os.path.join(self.work, "yard.webp")
        Image.fromarray(expected, "RGB").save(ppm)
        subprocess.run(["cwebp", "-quiet", *CWEBP, ppm, "-o", out], check=True)
        return open(out, "rb").read(), error_of(decode_webp(out, self.work), expected)

    def judge(self, name, path, expected):
        data = open(path, "rb").read()
        try:
            chunks = webp_chunks(data)
        except ValueError as error:
            return self.failures.check(False, "%s: %s: %s" % (name, path, error))
        self.failures.check([c for c, _ in chunks] == [b"VP8 "],
                            "%s: %s holds chunks %s, not one VP8 chunk" % (name, path, chunks))
        decoded = decode_webp(path, self.work)
        if not self.failures.check(decoded.shape == expected.shape, "%s: %s is %s, not %s" % (
                name, path, decoded.shape[:2], expected.shape[:2])):
            return False
        psnr, edge = error_of(decoded, expected)
        yard_bytes, (yard_psnr, yard_edge) = self.yardstick(expected)
        self.count += 1
        self.same_bytes += yard_bytes == data
        self.lowest_psnr = min(self.lowest_psnr, psnr)
        self.worst_psnr = min(self.worst_psnr, psnr - yard_psnr)
        self.worst_edge = max(self.worst_edge, edge - yard_edge)
        self.failures.check(psnr >= yard_psnr - PSNR_MARGIN, "%s: %s PSNR %.1f dB, cwebp's %.1f" % (
            name, path, psnr, yard_psnr))
        return self.failures.check(edge <= yard_edge + EDGE_MARGIN, "%s: %s edge error %.2f, "
                                   "cwebp's %.2f" % (name, path, edge, yard_edge))


def halvings(pixels, stop):
    """Pixels, then halved until both sides are at most Stop."""
    levels = [pixels]
    while max(levels[-1].shape[:2]) > stop:
        levels.append(halve(levels[-1]))
    return levels


def grid_power(width, height):
    power = 0
    while TILE << power < max(width, height):
        power += 1
    return power



def judge_tile(failures, judge, name, folder, tile, pixels, expected):
    """The tile, added to the expected files, must exist and show the pixels."""
    expected.add(tile)
    path = os.path.join(folder, tile)
    if failures.check(os.path.exists(path), "%s: %s is missing" % (name, tile)):
        judge.judge(name, path, pixels)


def check_files(failures, name, folder, expected):
    found = files_below(folder)
    failures.check(found == expected, "%s: files %s missing, %s not promised" % (
        name, sorted(expected - found)[:3], sorted(found - expected)[:3]))

def check_xyz(failures, judge, name, folder, rgb):
    height, width = rgb.shape[:2]
    power = grid_power(width, height)
    side = TILE << power
    padded = numpy.empty((side, side, 3), numpy.uint8)
    padded[:] = PADDING
    padded[:height, :width] = rgb
    levels = halvings(padded, TILE)
    expected = set()
    for z in range(power + 1):
        pixels = levels[power - z]
        for x in range(2 ** z):
            for y in range(2 ** z):
                judge_tile(failures, judge, name, folder, "Segment_%d_%d_%d.webp" % (z, x, y),
                           pixels[y * TILE:(y + 1) * TILE, x * TILE:(x + 1) * TILE], expected)
    check_files(failures, name, folder, expected)


def check_dzi(failures, judge, name, folder, rgb):
    height, width = rgb.shape[:2]
    text = open(os.path.join(folder, "image.dzi")).read()
    for field in ('TileSize="256"', 'Overlap="0"', 'Format="webp"',
                  'Width="%d"' % width, 'Height="%d"' % height):
        failures.check(field in text, "%s: the .dzi lacks %s" % (name, field))
    levels = halvings(rgb, 1)
    highest = len(levels) - 1
    expected = {"image.dzi"}
    for level in range(highest + 1):
        pixels = levels[highest - level]
        for column in range(math.ceil(pixels.shape[1] / TILE)):
            for row in range(math.ceil(pixels.shape[0] / TILE)):
                judge_tile(failures, judge, name, folder,
                           "image_files/%d/%d_%d.webp" % (level, column, row),
                           pixels[row * TILE:(row + 1) * TILE, column * TILE:(column + 1) * TILE],
                           expected)
    check_files(failures, name, folder, expected)


def check_iiif(failures, judge, name, folder, jpeg_folder, rgb):
    info = json.load(open(os.path.join(folder, "info.json")))
    failures.check(info.get("profile") == "level0", name + ": info.json's profile")
    failures.check(info.get("extraFormats") == ["webp"], name + ": extraFormats %s" % (
        info.get("extraFormats"),))
    failures.check(info.get("preferredFormats") == ["webp"], name + ": preferredFormats %s" % (
        info.get("preferredFormats"),))
    jpeg_info = json.load(open(os.path.join(jpeg_folder, "info.json")))
    failures.check({k: v for k, v in info.items() if not k.endswith("Formats")} == jpeg_info,
                   name + ": info.json differs from the JPEG run's in more than its formats")
    images = implied_iiif_images(info)
    levels = halvings(rgb, 1)
    expected = {"info.json"}
    for image, size in sorted(images.items()):
        for suffix in ("jpg", "webp"):
            expected.add(image + "." + suffix)
        path = os.path.join(folder, image + ".webp")
        if not failures.check(os.path.exists(path), "%s: %s.webp is missing" % (name, image)):
            continue
        region = image.split("/")[0]
        if region == "full":
            pixels = next(level for level in levels if level.shape[1::-1] == size)
        else:
            x, y, w, h = map(int, region.split(","))
            k = next(k for k in range(len(levels)) if x % (TILE << k) == 0 and
                     y % (TILE << k) == 0 and (math.ceil(w / 2 ** k), math.ceil(h / 2 ** k)) == size)
            pixels = levels[k][y >> k:(y >> k) + size[1], x >> k:(x >> k) + size[0]]
        judge.judge(name, path, pixels)
        jpg = image + ".jpg"
        failures.check(open(os.path.join(folder, jpg), "rb").read() ==
                       open(os.path.join(jpeg_folder, jpg), "rb").read(),
                       "%s: %s is not the JPEG run's" % (name, jpg))
    check_files(failures, name, folder, expected)


def dqt_segments(jpeg):
    """The DQT segments of a JPEG stream, in order."""
    segments, at = [], 2
    while at + 4 <= len(jpeg) and jpeg[at] == 0xFF and jpeg[at + 1] != 0xDA:
        length = struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        if jpeg[at + 1] == 0xDB:
            segments.append(jpeg[at + 4:at + 2 + length])
        at += 2 + length
    return segments


def check_defaults(failures, work, source):
    """The JPEG options at their defaults change nothing; another quality is that quality."""
    plain, given = os.path.join(work, "plain"), os.path.join(work, "given")
    cut(source, plain, "--layout", "dzi")
    cut(source, given, "--layout", "dzi", "--tile-format", "jpeg", "--quality", "90")
    difference = same_folders(plain, given)
    failures.check(difference is None, "--tile-format jpeg --quality 90: %s" % difference)

    q75 = os.path.join(work, "q75")
    cut(source, q75, "--layout", "dzi", "--quality", "75")
    tile = "image_files/12/1_0.jpg"
    reference = io.BytesIO()
    Image.new("RGB", (16, 16)).save(reference, format="JPEG", quality=75)
    written = Image.open(os.path.join(q75, tile))
    failures.check(written.quantization == Image.open(reference).quantization,
                   "--quality 75: the tile's tables are not libjpeg's at 75")
    failures.check(os.path.getsize(os.path.join(q75, tile)) <
                   os.path.getsize(os.path.join(plain, tile)), "--quality 75: no smaller tiles")

    # The pyramidal TIFF's shared tables are those of the quality asked for.
    tiff = os.path.join(work, "tiff75")
    cut(source, tiff, "--layout", "tiff", "--quality", "75")
    tables = Image.open(os.path.join(tiff, "image.tif")).tag_v2[347]
    failures.check(dqt_segments(tables) == dqt_segments(reference.getvalue()),
                   "--layout tiff --quality 75: JPEGTables are not libjpeg's at 75")

    # A wide strip: most of the grid is blank cells, whose one encoding serves them all.
    counts = {}
    for form in ("jpeg", "webp"):
        output = cut(source, os.path.join(work, "stats-" + form), "--pyramid", "--stats",
                     "--tile-format", form)
        found = re.search(r"(\d+) segments written, (\d+) tiles encoded", output)
        counts[form] = tuple(map(int, found.groups())) if found else None
    failures.check(counts["webp"] is not None and counts["webp"] == counts["jpeg"] and
                   counts["webp"][1] < counts["webp"][0],
                   "--stats: webp %s against jpeg %s" % (counts["webp"], counts["jpeg"]))
    print("--stats (segments, encoded): jpeg %s, webp %s" % (counts["jpeg"], counts["webp"]))


def check_every_option(failures, work):
    """One run, a run killed and resumed, and parts gathered: the same files."""
    source = os.path.join(work, "every.bmp")
    Image.fromarray(pattern(2900, 1700), "RGB").save(source, format="BMP")
    # The Deep Zoom run finds a tile above its checkpoint cut short (its RIFF length no longer the
    # file's), and starts over.
    for layout, marker, damage in (
            ("xyz", "Segment_4_5_3.webp", None),
            ("dzi", "every_files/12/5_3.webp", "every_files/12/1_0.webp"),
            ("iiif", "1280,768,256,256/256,256/0/default.webp", None)):
        # The colours as cut() gives them, for the runs started here.
        plain = ["--layout", layout, "--viewer", "--border-color", PADDING_TEXT, "--empty-color",
                 PADDING_TEXT]
        if layout == "iiif":
            plain += ["--iiif-id", "https://example.org/i"]
        options = plain + ["--tile-format", "webp"]
        one = os.path.join(work, layout + "-one")
        cut(source, one, *options)
        failures.check(not [f for f in files_below(one) if f.startswith("Segment_") and
                            f.endswith(".jpg")], layout + ": JPEG segments beside the WebP ones")

        parts = os.path.join(work, layout + "-parts")
        for part in (3, 2, 1, 0):
            cut(source, parts, *options, "--part", "%d/4" % part)
        other = subprocess.run([CLI, "--gather", "--quality", "80", "-o", parts],
                               capture_output=True, text=True)
        failures.check(other.returncode == 1 and "--quality differs: the run used 95, this "
                       "command 80" in other.stderr, "%s: gather at 80: %s" % (layout,
                                                                               other.stderr))
        result = subprocess.run([CLI, "--gather", "-o", parts], capture_output=True, text=True)
        failures.check(result.returncode == 0, layout + ": gather: " + result.stderr)
        difference = same_folders(one, parts)
        failures.check(difference is None, "%s: parts: %s" % (layout, difference))

        resumed = os.path.join(work, layout + "-resumed")
        kill_when([CLI, "-q", "-j", "1", *options, "-o", resumed, source],
                  os.path.join(resumed, marker))
        failures.check(not os.path.exists(os.path.join(resumed, "index.html")),
                       layout + ": the run was not stopped before its end")
        if damage:
            os.truncate(os.path.join(resumed, damage), os.path.getsize(
                os.path.join(resumed, damage)) - 1)
        other = subprocess.run([CLI, "-q", "--resume", *plain, "-o", resumed, source],
                               capture_output=True, text=True)
        failures.check(other.returncode == 1 and "--tile-format differs: the run wrote webp, "
                       "this command writes jpeg" in other.stderr,
                       "%s: resume as JPEG: %s" % (layout, other.stderr))
        result = subprocess.run([CLI, "-q", "--resume", *options, "-o", resumed, source],
                                capture_output=True, text=True)
        failures.check(result.returncode == 0, layout + ": resume: " + result.stderr)
        difference = same_folders(one, resumed)
        failures.check(difference is None, "%s: resumed: %s" % (layout, difference))
        failures.check(("resuming at grid row 0 of 16; 1 damaged" in result.stderr) ==
                       bool(damage), "%s: %s" % (layout, result.stderr.strip()))
        print("%s: %s" % (layout, result.stderr.strip()))


def check_refusals(failures, work):
    source = os.path.join(work, "every.bmp")
    for options, words in (
            (["--tile-format", "webp"], "--tile-format needs --pyramid"),
            (["--quality", "80"], "--quality needs --pyramid"),
            (["--pyramid", "--quality", "0"], "--quality"),
            (["--pyramid", "--quality", "101"], "--quality"),
            (["--pyramid", "--tile-format", "png"], "--tile-format")):
        folder = os.path.join(work, "refused")
        result = subprocess.run([CLI, "-q", *options, "-o", folder, source],
                                capture_output=True, text=True)
        failures.check(result.returncode == 2 and words in result.stderr.splitlines()[0] and
                       not os.path.exists(folder), "%s: %d %s" % (
                           options, result.returncode, result.stderr.strip()))


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="zentrova-webp-") as work:
        judge = TileJudge(failures, work)
        for width, height in SIZES:
            name = "%dx%d" % (width, height)
            source = os.path.join(work, "image.jpg")
            write_source(source, pattern(width, height))
            rgb = source_pixels(source)
            folders = {layout: os.path.join(work, "%s-%s" % (name, layout))
                       for layout in ("xyz", "dzi", "iiif", "iiif-jpeg")}
            cut(source, folders["xyz"], "--pyramid", "--tile-format", "webp")
            check_xyz(failures, judge, name, folders["xyz"], rgb)
            cut(source, folders["dzi"], "--layout", "dzi", "--tile-format", "webp")
            check_dzi(failures, judge, name, folders["dzi"], rgb)
            cut(source, folders["iiif"], "--layout", "iiif", "--iiif-id", "https://example.org/i",
                "--tile-format", "webp")
            cut(source, folders["iiif-jpeg"], "--layout", "iiif", "--iiif-id",
                "https://example.org/i")
            check_iiif(failures, judge, name, folders["iiif"], folders["iiif-jpeg"], rgb)
        print("%d WebP tiles, %d the bytes cwebp makes of the expected pixels; PSNR %.1f dB at "
              "the lowest, at worst %+.2f dB and %+.2f edge error against cwebp's (margins %.1f, "
              "%.1f)" % (judge.count, judge.same_bytes, judge.lowest_psnr, judge.worst_psnr,
                         judge.worst_edge, PSNR_MARGIN, EDGE_MARGIN))
        check_defaults(failures, work, os.path.join(work, "image.jpg"))
        check_every_option(failures, work)
        check_refusals(failures, work)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())

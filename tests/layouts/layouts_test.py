#!/usr/bin/python3
"""Deep Zoom and IIIF pyramids, judged from outside: for a table of image sizes, zentrova-cli cuts a
bitmap written here with --layout dzi and --layout iiif, and this test checks them against the
formats' own rules and against pixels it computes itself.
- Deep Zoom: the .dzi's fields; levels 0 to ceil(log2(max(W, H))), level l the image halved
  (L - l) times with each side rounded up; each level's tile count and each tile's pixel size;
  each tile's pixels (decoded by Pillow) against the image halved here by the 2 x 2 box average
  of the pixels that exist, rounded half up, within JPEG's error at quality 90: as close as
  Pillow's own encoding of the expected pixels at that quality comes (PSNR of the whole tile, and
  mean error of its last row and column, where averaging in what lies past the image would show).
- Every option: --viewer in one run, stopped by SIGKILL and resumed, and as parts cut in reverse
  order and gathered, give the same files byte for byte, for both layouts.
- IIIF: info.json against the Image API 3.0 rules for a level 0 service; every URL it implies
  (each tile at each scale factor, each size, full/max) is a file of the promised pixel size, the
  tiles byte for byte those of the Deep Zoom level of the same scale; and nothing else is there.

Usage: layouts_test.py ZENTROVA_CLI"""

import io
import json
import math
import os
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
SIZES = [(1, 1), (255, 257), (256, 256), (1000, 700), (3000, 17)]
# The padding colour, far from the image's, so that averaging it in shows at the edges.
PADDING = "#F0F0F0"
TILE = 256


def pattern(width, height):
    """Smooth dark colours, which JPEG keeps well, RGB, height x width x 3."""
    y, x = numpy.mgrid[0:height, 0:width]
    rgb = numpy.stack([20 + 60 * x // max(width, 1), 30 + 60 * y // max(height, 1),
                       10 + 40 * (x + y) // max(width + height, 1)], axis=2)
    return rgb.astype(numpy.uint8)


def write_bmp(path, rgb):
    Image.fromarray(rgb, "RGB").save(path, format="BMP")


def levels_of(rgb):
    """Deep Zoom levels, highest first: the image, then halved down to 1 x 1."""
    levels = [rgb]
    while levels[-1].shape[0] > 1 or levels[-1].shape[1] > 1:
        levels.append(halve(levels[-1]))
    return levels


def cut(source, folder, *options):
    result = subprocess.run([CLI, "-q", "--border-color", PADDING, "--empty-color", PADDING,
                             *options, "-o", folder, source], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("zentrova-cli failed: " + result.stderr)
    return result.stdout


def jpeg_error(expected):
    """The error of Pillow's own encoding of Expected at quality 90, 4:2:0, as a yardstick."""
    buffer = io.BytesIO()
    Image.fromarray(expected, "RGB").save(buffer, format="JPEG", quality=90, subsampling=2)
    return error_of(numpy.asarray(Image.open(buffer).convert("RGB")), expected)


def check_dzi(failures, name, folder, levels, width, height):
    text = open(os.path.join(folder, "image.dzi")).read()
    failures.check('xmlns="http://schemas.microsoft.com/deepzoom/2008"' in text, name + ": xmlns")
    for field in ('TileSize="256"', 'Overlap="0"', 'Format="jpg"',
                  'Width="%d"' % width, 'Height="%d"' % height):
        failures.check(field in text, "%s: the .dzi lacks %s" % (name, field))
    highest = math.ceil(math.log2(max(width, height))) if max(width, height) > 1 else 0
    failures.check(len(levels) == highest + 1, "%s: %d levels computed" % (name, len(levels)))
    expected_files = set()
    worst_psnr, worst_edge = 99.0, -99.0
    for level in range(highest + 1):
        pixels = levels[highest - level]
        level_h, level_w = pixels.shape[:2]
        failures.check((level_w, level_h) == (math.ceil(width / 2 ** (highest - level)),
                                              math.ceil(height / 2 ** (highest - level))),
                       "%s: level %d is %dx%d" % (name, level, level_w, level_h))
        for column in range(math.ceil(level_w / TILE)):
            for row in range(math.ceil(level_h / TILE)):
                tile = "image_files/%d/%d_%d.jpg" % (level, column, row)
                expected_files.add(tile)
                path = os.path.join(folder, tile)
                if not os.path.exists(path):
                    failures.check(False, "%s: %s is missing" % (name, tile))
                    continue
                decoded = numpy.asarray(Image.open(path).convert("RGB"))
                want = pixels[row * TILE:(row + 1) * TILE, column * TILE:(column + 1) * TILE]
                if decoded.shape != want.shape:
                    failures.check(False, "%s: %s is %s, not %s" % (name, tile, decoded.shape[:2],
                                                                    want.shape[:2]))
                    continue
                psnr, edge = error_of(decoded, want)
                yard_psnr, yard_edge = jpeg_error(want)
                worst_psnr = min(worst_psnr, psnr - yard_psnr)
                worst_edge = max(worst_edge, edge - yard_edge)
    expected_files.add("image.dzi")
    found = files_below(folder)
    failures.check(found == expected_files, "%s: files %s missing, %s not promised" % (
        name, sorted(expected_files - found)[:3], sorted(found - expected_files)[:3]))
    failures.check(worst_psnr >= -1.5, "%s: a tile's PSNR is %.1f dB below Pillow's" % (
        name, -worst_psnr))
    failures.check(worst_edge <= 1.5, "%s: a tile's edge is %.1f further off than Pillow's" % (
        name, worst_edge))
    return worst_psnr, worst_edge


def check_iiif(failures, name, folder, dzi_folder, width, height):
    info = json.load(open(os.path.join(folder, "info.json")))
    rules = [
        (info.get("@context") == "http://iiif.io/api/image/3/context.json", "@context"),
        (info.get("id") == "https://example.org/iiif/image", "id from --iiif-id, its slash gone"),
        (info.get("type") == "ImageService3", "type"),
        (info.get("protocol") == "http://iiif.io/api/image", "protocol"),
        (info.get("profile") == "level0", "profile"),
        ((info.get("width"), info.get("height")) == (width, height), "width and height"),
    ]
    for ok, what in rules:
        failures.check(ok, "%s: info.json's %s" % (name, what))
    scales = info["tiles"][0]["scaleFactors"]
    one_tile = 0
    while math.ceil(max(width, height) / 2 ** one_tile) > TILE:
        one_tile += 1
    failures.check(scales == [2 ** k for k in range(one_tile + 1)],
                   "%s: scaleFactors %s" % (name, scales))
    highest = math.ceil(math.log2(max(width, height))) if max(width, height) > 1 else 0
    sizes = [(math.ceil(width / 2 ** k), math.ceil(height / 2 ** k))
             for k in range(highest, one_tile - 1, -1)]
    failures.check([(s["width"], s["height"]) for s in info["sizes"]] == sizes,
                   "%s: sizes %s" % (name, info["sizes"]))
    if one_tile > 0:
        failures.check((info.get("maxWidth"), info.get("maxHeight")) == sizes[-1],
                       "%s: maxWidth and maxHeight" % name)
    implied = {image + ".jpg": size for image, size in implied_iiif_images(info).items()}
    for file, size in sorted(implied.items()):
        path = os.path.join(folder, file)
        if not os.path.exists(path):
            failures.check(False, "%s: %s is missing" % (name, file))
            continue
        failures.check(Image.open(path).size == size, "%s: %s is %s" % (name, file,
                                                                     Image.open(path).size))
    found = files_below(folder)
    extra = found - set(implied) - {"info.json"}
    failures.check(not extra, "%s: files not promised: %s" % (name, sorted(extra)[:3]))
    # A tile at scale factor 2^k is Deep Zoom's tile of level L - k, byte for byte.
    for file in implied:
        region, size = file.split("/")[:2]
        if region == "full":
            continue
        x, y, w, h = map(int, region.split(","))
        for k in range(one_tile + 1):
            span = TILE * 2 ** k
            if (x % span, y % span, w, h, size) == (0, 0, min(span, width - x), min(
                    span, height - y), "%d,%d" % (math.ceil(w / 2 ** k), math.ceil(h / 2 ** k))):
                twin = os.path.join(dzi_folder, "image_files/%d/%d_%d.jpg" % (
                    highest - k, x // span, y // span))
                failures.check(open(twin, "rb").read() == open(os.path.join(folder, file),
                                                               "rb").read(),
                               "%s: %s is not %s" % (name, file, twin))


def check_every_option(failures, work):
    """One run, a run killed and resumed, and parts gathered: the same files."""
    source = os.path.join(work, "image.bmp")
    write_bmp(source, pattern(2900, 1700))
    # The IIIF run finds a file above its checkpoint cut short, and starts over.
    for layout, options, marker, damage in (
            ("dzi", [], "image_files/12/5_3.jpg", None),
            ("iiif", ["--iiif-id", "https://example.org/i"], "1280,768,256,256/256,256/0/default.jpg",
             "0,0,256,256/256,256/0/default.jpg")):
        options = ["--layout", layout, "--viewer", *options]
        one = os.path.join(work, layout + "-one")
        cut(source, one, *options)

        parts = os.path.join(work, layout + "-parts")
        for part in (3, 2, 1, 0):
            cut(source, parts, *options, "--part", "%d/4" % part)
        other = subprocess.run([CLI, "--gather", "--layout", "xyz", "-o", parts],
                               capture_output=True, text=True)
        failures.check(other.returncode == 1 and "--layout differs: the run wrote %s, this command "
                       "writes xyz" % layout in other.stderr, "%s: gather as xyz: %s" % (
                           layout, other.stderr))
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
            os.truncate(os.path.join(resumed, damage), 100)
        result = subprocess.run([CLI, "-q", "--resume", *options, "-o", resumed, source],
                                capture_output=True, text=True)
        failures.check(result.returncode == 0, layout + ": resume: " + result.stderr)
        difference = same_folders(one, resumed)
        failures.check(difference is None, "%s: resumed: %s" % (layout, difference))
        failures.check(("resuming at grid row 0 of 16; 1 damaged" in result.stderr) == bool(damage)
                       and ("resuming at grid row 0 " in result.stderr) == bool(damage),
                       "%s: %s" % (layout, result.stderr.strip()))
        print("%s: %s" % (layout, result.stderr.strip()))


def main():
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="zentrova-layouts-") as work:
        for width, height in SIZES:
            name = "%dx%d" % (width, height)
            rgb = pattern(width, height)
            source = os.path.join(work, "image.bmp")
            write_bmp(source, rgb)
            dzi = os.path.join(work, name + "-dzi")
            iiif = os.path.join(work, name + "-iiif")
            out = cut(source, dzi, "--layout", "dzi")
            failures.check("image.dzi" in out, name + ": the completion lines name the .dzi")
            psnr, edge = check_dzi(failures, name, dzi, levels_of(rgb), width, height)
            cut(source, iiif, "--layout", "iiif", "--iiif-id", "https://example.org/iiif/image/")
            check_iiif(failures, name, iiif, dzi, width, height)
            print("%s: worst tile against Pillow's encoding: PSNR %+.1f dB, edge error %+.2f" % (
                name, psnr, edge))
        check_every_option(failures, work)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())

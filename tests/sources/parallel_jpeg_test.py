#!/usr/bin/python3
"""JPEGs that zentrova-cli decodes on many cores, cut and judged against djpeg: each case writes
one JPEG with cjpeg (chroma subsampling, grey, restart intervals of one MCU and of one row of
MCUs, optimised tables, odd sizes, several bands tall), decodes it with djpeg into the oracle
bitmap, cuts both, and wants the two folders identical byte for byte. The JPEG is cut with its
bands in slices (ZENTROVA_JPEG_DECODING=slices), on every core and under taskset on three, and
as the sequential decoder cuts it.

Usage: parallel_jpeg_test.py ZENTROVA_CLI [CASE-NAME-SUBSTRING]"""

import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import failures  # noqa: E402
from folders import same_folders  # noqa: E402

CLI = sys.argv[1]
ONLY = sys.argv[2] if len(sys.argv) > 2 else ""


def run(*args, stdout=None):
    result = subprocess.run(list(args), stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args[0], result.stderr.decode().strip()))
    return result


def write_picture(path, width, height, grey):
    """Ramps, hard-edged bright and dark areas and noise: every MCU has real coefficients."""
    rng = random.Random(width * 7919 + height)
    channels = 1 if grey else 3
    data = bytearray(width * height * channels)
    at = 0
    for y in range(height):
        for x in range(width):
            area = 225 if ((x // 53) + (y // 41)) % 3 == 0 else 25
            for c in range(channels):
                data[at] = max(0, min(255, area + (x * (c + 1) + y * (3 - c)) % 29
                                      + rng.randrange(-6, 7)))
                at += 1
    with open(path, "wb") as out:
        out.write(b"P%d\n%d %d\n255\n" % (5 if grey else 6, width, height))
        out.write(data)


# (name, width, height, grey, cjpeg options)
CASES = [
    ("4:2:0, 700 x 1100", 700, 1100, False, ["-sample", "2x2"]),
    ("4:2:2, 700 x 1100", 700, 1100, False, ["-sample", "2x1"]),
    ("4:4:4, 700 x 1100", 700, 1100, False, ["-sample", "1x1"]),
    ("grey, 700 x 1100", 700, 1100, True, []),
    ("4:2:0, 1000 x 777", 1000, 777, False, ["-sample", "2x2"]),
    ("4:2:0, 257 x 1", 257, 1, False, ["-sample", "2x2"]),
    ("4:2:0, 1 x 300", 1, 300, False, ["-sample", "2x2"]),
    ("4:2:0, optimised tables", 700, 1100, False, ["-sample", "2x2", "-optimize"]),
    ("4:2:0, restart every MCU", 700, 1100, False, ["-sample", "2x2", "-restart", "1B"]),
    ("4:2:0, restart every row", 700, 1100, False, ["-sample", "2x2", "-restart", "1"]),
    ("4:2:2, restart every row, 1000 x 777", 1000, 777, False, ["-sample", "2x1", "-restart", "1"]),
    ("grey, restart every MCU", 700, 1100, True, ["-restart", "1B"]),
    ("4:2:0, restart every 5 MCUs", 700, 1100, False, ["-sample", "2x2", "-restart", "5B"]),
]


def cut(source, folder, decoding, *prefix):
    environment = dict(os.environ, ZENTROVA_JPEG_DECODING=decoding)
    result = subprocess.run(list(prefix) + [CLI, "-q", "-o", folder, source],
                            capture_output=True, text=True, env=environment)
    return result.returncode, result.stderr.strip()


def check_case(fails, folder, name, width, height, grey, options):
    base = os.path.join(folder, "%dx%d%s" % (width, height, "g" if grey else ""))
    picture = base + (".pgm" if grey else ".ppm")
    if not os.path.exists(picture):
        write_picture(picture, width, height, grey)
    jpeg = os.path.join(folder, "case.jpg")
    with open(jpeg, "wb") as out:
        run("cjpeg", "-quality", "93", *options, picture, stdout=out)
    oracle = os.path.join(folder, "case.bmp")
    with open(oracle, "wb") as out:
        run("djpeg", "-rgb", "-bmp", jpeg, stdout=out)
    folders = {}
    kinds = (("oracle", oracle, "sequential", []), ("slices", jpeg, "slices", []),
             ("slices on three cores", jpeg, "slices", ["taskset", "-c", "0-2"]),
             ("sequential", jpeg, "sequential", []))
    for kind, source, decoding, prefix in kinds:
        folders[kind] = os.path.join(folder, kind.replace(" ", "-"))
        code, message = cut(source, folders[kind], decoding, *prefix)
        fails.check(code == 0, "%s: %s: exit %d %s" % (name, kind, code, message))
    for kind in ("slices", "slices on three cores", "sequential"):
        difference = same_folders(folders["oracle"], folders[kind])
        fails.check(difference is None, "%s: %s against djpeg: %s" % (name, kind, difference))
    for kind in folders.values():
        subprocess.run(["rm", "-rf", kind], check=True)


def main():
    fails = failures.Failures()
    with tempfile.TemporaryDirectory(prefix="zentrova-parallel-jpeg-") as folder:
        for name, width, height, grey, options in CASES:
            if ONLY in name:
                fails.guard(name, check_case, fails, folder, name, width, height, grey, options)
    return fails.report()


if __name__ == "__main__":
    sys.exit(main())

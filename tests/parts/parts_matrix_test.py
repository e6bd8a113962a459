#!/usr/bin/python3
"""Parts and gather across shapes, part counts and options: for each case, an image cut as N parts
(run from the last part down to the first, all into one folder) and then gathered must leave the
files of one run with the same options, byte for byte, and nothing else; and the gather prints the
run's completion message.
- Shapes: a square, 2:1, 3:1 and 10:1 panoramas, a 1:3 portrait, and images within one grid row,
  so that the parts' bands of grid rows fall on rows full of image, on rows partly image and on
  the blank rows below a panorama. The sources are a gradient with noise, so that every segment's
  JPEG bytes are its own and a row cut twice or by the wrong part cannot pass unseen.
- Part counts: 1, counts that do not divide the grid (3, 5, 6, 7, 10, 12, 17), 16, and the grid's
  own row count, where a part may have no row left to cut: every part must still succeed.
- Each part prints its band of grid rows; taken together, the bands cover every row of the grid
  once, so no row is cut by two parts and none is left for nobody.
- Options: none, --pyramid, --viewer, each with several shapes and counts, and the Deep Zoom,
  IIIF and TIFF layouts, whose edge tiles average the image's pixels alone, on a few. The TIFF is
  one file whose tiles the gather interleaves from the parts' files and its own, so any tile out
  of its place in the data shows as a byte that differs.
The reference run of a shape and options serves every count of that pair. A second argument
picks the shapes whose name contains it.

Usage: parts_matrix_test.py ZENTROVA_CLI [SHAPE-NAME-SUBSTRING]"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from folders import same_folders  # noqa: E402

CLI = sys.argv[1]
ONLY = (sys.argv[2:] or [""])[0]
TILE = 256

NONE, PYRAMID, VIEWER = (), ("--pyramid",), ("--viewer",)
# Layouts that crop to the image average only its pixels at its edges, in the parts' rows too.
DZI = ("--layout", "dzi")
IIIF = ("--layout", "iiif", "--iiif-id", "https://example.org/iiif/image")
TIFF = ("--layout", "tiff")

# Name, width, height, and for each option set the part counts cut. A grid of 2^p rows has the
# smallest 2^p with 2^p * 256 >= the long side: 2100 gives 16 rows, 4200 gives 32, so 17 parts
# and the grid's own row count fit. The square keeps a 16-row grid: its 32-row twin would be a
# 53 MB source for no other rows.
SHAPES = [
    ("square 1:1", 2100, 2100,
     {NONE: [1, 3, 6, 16], PYRAMID: [5, 7, 12], VIEWER: [2, 10, 16], TIFF: [7]}),
    ("panorama 2:1", 4200, 2100,
     {NONE: [5, 17], PYRAMID: [1, 3, 16], VIEWER: [6, 12, 17], TIFF: [5, 16]}),
    ("panorama 3:1", 4200, 1400,
     {NONE: [1, 3, 7, 16, 17], PYRAMID: [5, 10, 17], VIEWER: [2, 6, 12, 32], DZI: [3, 12]}),
    ("panorama 10:1", 4200, 420,
     {NONE: [6, 12], PYRAMID: [1, 3, 17, 32], VIEWER: [5, 7, 16], DZI: [7], TIFF: [6, 32]}),
    ("portrait 1:3", 1400, 4200,
     {NONE: [10, 17, 32], PYRAMID: [3, 6, 16], VIEWER: [1, 5, 7, 12, 17], IIIF: [5, 11],
      TIFF: [3, 12, 17]}),
    ("one tile", 200, 150, {NONE: [1], PYRAMID: [1], VIEWER: [1]}),
    # 300 wide: a grid of 2 rows, the image in the first row only.
    ("one row of two", 300, 200, {NONE: [2], PYRAMID: [1, 2], VIEWER: [2], TIFF: [2]}),
]


def grid_rows(width, height):
    rows = 1
    while rows * TILE < max(width, height):
        rows *= 2
    return rows


def write_source(path, width, height, seed):
    """A smooth gradient with noise on top, 24-bit BMP."""
    y, x = numpy.mgrid[0:height, 0:width]
    rgb = numpy.stack([20 + 180 * x // width, 20 + 180 * y // height,
                       20 + 180 * (x + y) // (width + height)], axis=2)
    rgb = rgb + numpy.random.default_rng(seed).integers(0, 48, (height, width, 3))
    Image.fromarray(rgb.astype(numpy.uint8), "RGB").save(path, format="BMP")


class Runner:
    """zentrova-cli with a HOME of the test's own, so nothing reads or writes the user's."""

    def __init__(self, home):
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env["HOME"] = home

    def run(self, *arguments):
        return subprocess.run([CLI, "-q", "--progress", "none", *arguments],
                              capture_output=True, text=True, env=self.env)


def name_of(shape, options, parts):
    return "%s, %s, N=%d" % (shape, " ".join(options) or "no options", parts)


def check_bands(lines, rows, parts):
    """What is wrong with the parts' lines, or None. Each says the band of grid rows its part cut,
    or that it had nothing to cut; the bands together hold every row of the grid once."""
    owner = {}
    for part, line in enumerate(lines):
        head = "Part %d of %d" % (part, parts)
        done = re.fullmatch(re.escape(head) + r" done: grid rows (\d+) to (\d+) of (\d+)", line)
        if done:
            first, last, total = map(int, done.groups())
            if total != rows or not 0 <= first <= last < rows:
                return "part %d: %r, the grid has %d rows" % (part, line, rows)
            for row in range(first, last + 1):
                if row in owner:
                    return "grid row %d is cut by parts %d and %d" % (row, owner[row], part)
                owner[row] = part
        elif not line.startswith(head + ": nothing to"):
            return "part %d printed %r" % (part, line)
    missing = sorted(set(range(rows)) - set(owner))
    return "grid rows %s are cut by no part" % missing[:5] if missing else None


def run_case(runner, work, source, rows, options, parts, reference, reference_out):
    """Cuts Source as Parts parts and gathers them; what went wrong, or None."""
    folder = os.path.join(work, "parts-%d" % parts)
    lines = [None] * parts
    for part in reversed(range(parts)):
        result = runner.run(*options, "--part", "%d/%d" % (part, parts), "-o", folder, source)
        if result.returncode != 0:
            return "part %d of %d exited %d: %s" % (part, parts, result.returncode,
                                                    (result.stderr.splitlines() or [""])[0])
        lines[part] = result.stdout.rstrip("\n")
    problem = check_bands(lines, rows, parts)
    if problem:
        return problem
    gathered = runner.run("--gather", "-o", folder)
    if gathered.returncode != 0:
        return "--gather exited %d: %s" % (gathered.returncode, gathered.stderr.strip())
    # The viewer's line names the folder it was written to.
    expected = reference_out.replace(reference + "/", folder + "/")
    if gathered.stdout != expected:
        return "--gather printed %r, the run printed %r" % (gathered.stdout, expected)
    if gathered.stderr:
        return "--gather wrote on stderr: %r" % gathered.stderr
    difference = same_folders(reference, folder)
    if difference:
        return "the gathered folder against one run: " + difference
    shutil.rmtree(folder)
    return None


def main():
    failures = []
    cases = 0
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="zentrova-parts-matrix-") as work:
        home = os.path.join(work, "home")
        os.mkdir(home)
        runner = Runner(home)
        for seed, (shape, width, height, table) in enumerate(SHAPES):
            if ONLY not in shape:
                continue
            rows = grid_rows(width, height)
            source = os.path.join(work, "source.bmp")
            write_source(source, width, height, seed)
            for options, counts in table.items():
                assert max(counts) <= rows, "%s: %d parts for %d rows" % (shape, max(counts), rows)
                case_dir = os.path.join(work, re.sub(r"\W+", "-", shape + " " + " ".join(options)))
                os.mkdir(case_dir)
                reference = os.path.join(case_dir, "one-run")
                one = runner.run(*options, "-o", reference, source)
                if one.returncode != 0:
                    failures.append("%s, %s: one run exited %d: %s" % (
                        shape, " ".join(options) or "no options", one.returncode, one.stderr))
                    continue
                # The table's counts rest on the grid's row count.
                if '"Size power of 2" = %d ' % (rows.bit_length() - 1) not in one.stdout:
                    failures.append("%s: the run's grid is not %d rows: %r" % (shape, rows,
                                                                              one.stdout))
                    continue
                for parts in counts:
                    cases += 1
                    problem = run_case(runner, case_dir, source, rows, options, parts,
                                       reference, one.stdout)
                    verdict = "FAIL " if problem else "ok   "
                    print(verdict + name_of(shape, options, parts) +
                          (": " + problem if problem else ""), flush=True)
                    if problem:
                        failures.append(name_of(shape, options, parts) + ": " + problem)
                shutil.rmtree(case_dir)
            os.remove(source)
    for line in failures:
        print("FAIL " + line)
    print("%d cases, %d failures, %.0f s" % (cases, len(failures), time.monotonic() - started))
    return 1 if failures or not cases else 0


if __name__ == "__main__":
    sys.exit(main())

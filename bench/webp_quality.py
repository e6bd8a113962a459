#!/usr/bin/env python3
"""webp_quality.py [--rounds N] SOURCE.bmp [TILES]

What each WebP encoder setting costs and buys, on TILES (default 160) 256 x 256 tiles taken at
random (seeded) from the bottom-up 24-bit bitmap SOURCE: JPEG as zentrova-cli encodes it
(cjpeg -quality 90 -dct float, 4:2:0, standard tables), WebP through cwebp with each setting of
CONFIGS (WebPConfig's fields as cwebp names them: -q quality, -m method, -sns spatial noise
shaping, -f filter strength, -segments, -pre preprocessing, -sharp_yuv, -mt thread level).
Prints, for each, the total bytes, the mean luma SSIM (tile_quality.py's) and the encoder's own
time per tile (cwebp -v's "Time to encode picture", so no process start is counted), the median
of N rounds (default 5) that run the settings interleaved, in reverse order every other round.
Bytes and SSIM do not change between rounds. The default of --tile-format webp is chosen here.
"""
import io
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile

import numpy
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tile_quality import TILE, Source, luma, ssim_map  # noqa: E402

# zentrova-cli's settings: method 4, no spatial noise shaping, no loop filter, one segment.
OURS = ["-m", "4", "-sns", "0", "-f", "0", "-segments", "1"]
SNS0 = ["-m", "4", "-sns", "0"]
CONFIGS = [["cjpeg", "-quality", "90", "-dct", "float"]] + [
    ["cwebp", "-q", q] + options for q, options in [
        ("95", OURS), ("94", OURS), ("96", OURS),
        ("95", ["-m", "4", "-sns", "50"]),
        ("95", SNS0), ("94", SNS0), ("96", SNS0),
        ("95", SNS0 + ["-f", "0"]), ("94", SNS0 + ["-f", "0"]),
        ("95", SNS0 + ["-f", "30"]),
        ("95", SNS0 + ["-segments", "1"]), ("95", SNS0 + ["-segments", "2"]),
        ("95", OURS + ["-pre", "1"]), ("95", OURS + ["-sharp_yuv"]), ("95", OURS + ["-mt"]),
        ("95", ["-m", "4", "-sns", "10"]), ("94", ["-m", "4", "-sns", "25"]),
        ("95", ["-m", "3"] + OURS[2:]), ("95", ["-m", "2"] + OURS[2:]),
        ("97", ["-m", "2"] + OURS[2:]), ("95", ["-m", "5"] + OURS[2:]),
        ("95", ["-m", "6"] + OURS[2:]), ("95", ["-m", "6", "-sns", "0", "-af"]),
    ]]
ENCODE_TIME = re.compile(rb"Time to encode picture: ([0-9.]+)s")


def encode(config, ppm, out):
    """The bytes, and the encoder's own seconds (None for cjpeg, which does not say)."""
    if config[0] == "cjpeg":
        with open(out, "wb") as f:
            subprocess.run(config + [ppm], stdout=f, check=True)
        return open(out, "rb").read(), None
    done = subprocess.run(config + ["-v", ppm, "-o", out], check=True, capture_output=True)
    return open(out, "rb").read(), float(ENCODE_TIME.search(done.stderr).group(1))


def measure(config, tiles, work):
    total, ssim, windows, seconds = 0, 0.0, 0, 0.0
    for pixels, ppm in tiles:
        data, spent = encode(config, ppm, os.path.join(work, "out"))
        seconds += spent or 0.0
        total += len(data)
        decoded = numpy.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
        m = ssim_map(luma(pixels), luma(decoded))
        ssim, windows = ssim + float(m.sum()), windows + m.size
    return total, ssim / windows, seconds


def main():
    arguments = sys.argv[1:]
    rounds = 5
    if arguments[:1] == ["--rounds"]:
        rounds, arguments = int(arguments[1]), arguments[2:]
    if len(arguments) not in (1, 2):
        sys.exit(__doc__)
    source = Source(arguments[0])
    count = int(arguments[1]) if len(arguments) == 2 else 160
    random.seed(7)
    work = tempfile.mkdtemp(prefix="zentrova-webp-quality-")
    tiles = []
    for index in range(count):
        column = random.randrange(source.width // TILE)
        row = random.randrange(source.height // TILE)
        pixels = numpy.ascontiguousarray(source.region(column * TILE, row * TILE, TILE, TILE))
        ppm = os.path.join(work, "%d.ppm" % index)
        Image.fromarray(pixels, "RGB").save(ppm)
        tiles.append((pixels, ppm))
    results = {}
    for round_ in range(rounds):
        order = list(range(len(CONFIGS)))
        for index in order if round_ % 2 == 0 else reversed(order):
            total, ssim, seconds = measure(CONFIGS[index], tiles, work)
            if index in results and results[index][:2] != (total, ssim):
                sys.exit("%s gave other bytes in round %d" % (CONFIGS[index], round_ + 1))
            results.setdefault(index, (total, ssim, []))[2].append(seconds)
    jpeg_bytes, jpeg_ssim = results[0][0], results[0][1]
    print("| encoder | bytes | of JPEG q90's | SSIM (luma) | ms a tile (median of %d) |" % rounds)
    print("|---|---|---|---|---|")
    for index, config in enumerate(CONFIGS):
        total, ssim, times = results[index]
        spent = "" if config[0] == "cjpeg" else "%.2f" % (1000 * statistics.median(times) / count)
        mark = " (reaches it)" if config[0] == "cwebp" and ssim >= jpeg_ssim else ""
        print("| %s | %d | %.3f | %.5f%s | %s |" % (" ".join(config), total, total / jpeg_bytes, ssim, mark,
                                                    spent))
    subprocess.run(["rm", "-rf", work], check=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""webp_quality.py SOURCE.bmp [TILES]

How many bytes WebP needs for the SSIM of the JPEG q90 tiles, on TILES (default 160) 256 x 256
tiles taken at random (seeded) from the bottom-up 24-bit bitmap SOURCE: JPEG as zentrova-cli
encodes it (cjpeg -quality 90 -dct float, 4:2:0, standard tables), WebP through cwebp with the
settings listed in CONFIGS (quality, method, spatial noise shaping). Prints, for each, the total
bytes, the mean luma SSIM (tile_quality.py's) and the time per tile, process start included.
The default quality of --tile-format webp is the lowest here whose SSIM reaches JPEG q90's.
"""
import io
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tile_quality import TILE, Source, luma, ssim_map  # noqa: E402

CONFIGS = [["cjpeg", "-quality", "90", "-dct", "float"]] + [
    ["cwebp", "-quiet", "-q", q, "-m", m, "-sns", sns]
    for q, m, sns in [("90", "4", "50"), ("95", "4", "50"), ("96", "4", "50"),
                      ("90", "4", "0"), ("94", "4", "0"), ("95", "4", "0"), ("96", "4", "0"),
                      ("95", "2", "0"), ("96", "2", "0"), ("97", "2", "0"), ("95", "6", "0")]]


def encode(config, ppm, out):
    if config[0] == "cjpeg":
        with open(out, "wb") as f:
            subprocess.run(config + [ppm], stdout=f, check=True)
    else:
        subprocess.run(config + [ppm, "-o", out], check=True)
    return open(out, "rb").read()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    source = Source(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 160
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
    print("| encoder | bytes | SSIM (luma) | ms a tile |\n|---|---|---|---|")
    for config in CONFIGS:
        total, ssim, windows, seconds = 0, 0.0, 0, 0.0
        for pixels, ppm in tiles:
            start = time.monotonic()
            data = encode(config, ppm, os.path.join(work, "out"))
            seconds += time.monotonic() - start
            total += len(data)
            decoded = numpy.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
            m = ssim_map(luma(pixels), luma(decoded))
            ssim, windows = ssim + float(m.sum()), windows + m.size
        print("| %s | %d | %.5f | %.1f |" % (" ".join(config[:1] + config[2:] if config[0] ==
                                                      "cwebp" else config), total,
                                             ssim / windows, 1000 * seconds / count))
    subprocess.run(["rm", "-rf", work], check=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""tile_quality.py LEVEL_FOLDER SUFFIX SOURCE.bmp

How close the full-resolution tiles of a Deep Zoom level (LEVEL_FOLDER/<column>_<row>.SUFFIX,
256 x 256 but at the image's edges, as zentrova-cli and vips dzsave write them) come to the
bottom-up 24-bit bitmap SOURCE: prints the mean SSIM of their luma (Wang et al., an 11 x 11
Gaussian window of sigma 1.5, luma 0.299 R + 0.587 G + 0.114 B, over every window that fits in
a tile, weighted by the windows) and the PSNR of their RGB against the source's pixels. Tiles are
decoded by Pillow (libjpeg-turbo, libwebp), on a process per core.
"""
import math
import multiprocessing
import os
import struct
import sys

import numpy
from PIL import Image

TILE = 256
_GAUSS = numpy.exp(-((numpy.arange(11) - 5) ** 2) / (2 * 1.5 ** 2))
_GAUSS /= _GAUSS.sum()


def blur(x):
    rows, columns = x.shape
    y = sum(_GAUSS[k] * x[k:rows - 10 + k, :] for k in range(11))
    return sum(_GAUSS[k] * y[:, k:columns - 10 + k] for k in range(11))


def luma(rgb):
    rgb = rgb.astype(numpy.float64)
    return 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]


def ssim_map(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    ma, mb = blur(a), blur(b)
    saa, sbb, sab = blur(a * a) - ma * ma, blur(b * b) - mb * mb, blur(a * b) - ma * mb
    return ((2 * ma * mb + c1) * (2 * sab + c2)) / ((ma * ma + mb * mb + c1) * (saa + sbb + c2))


class Source:
    def __init__(self, path):
        self.file = open(path, "rb")
        header = self.file.read(54)
        self.offset, = struct.unpack_from("<I", header, 10)
        self.width, self.height = struct.unpack_from("<ii", header, 18)
        if self.height <= 0 or struct.unpack_from("<H", header, 28)[0] != 24:
            sys.exit(path + ": not a bottom-up 24-bit bitmap")
        self.stride = (3 * self.width + 3) // 4 * 4

    def region(self, x, y, w, h):
        rows = []
        for row in range(y, y + h):
            self.file.seek(self.offset + (self.height - 1 - row) * self.stride + 3 * x)
            rows.append(numpy.frombuffer(self.file.read(3 * w), numpy.uint8))
        return numpy.stack(rows).reshape(h, w, 3)[..., ::-1]


def judge(job):
    folder, suffix, source, column, row = job
    tile = numpy.asarray(Image.open(os.path.join(folder, "%d_%d.%s" % (column, row, suffix)))
                         .convert("RGB"))
    h, w = tile.shape[:2]
    want = SOURCES.setdefault(source, Source(source)).region(column * TILE, row * TILE, w, h)
    squared = float(((tile.astype(numpy.int64) - want) ** 2).sum())
    if min(w, h) < 11:
        return 0.0, 0, squared, tile.size
    m = ssim_map(luma(tile), luma(want))
    return float(m.sum()), m.size, squared, tile.size


SOURCES = {}


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, suffix, source = sys.argv[1:]
    image = Source(source)
    jobs = [(folder, suffix, source, c, r) for c in range(math.ceil(image.width / TILE))
            for r in range(math.ceil(image.height / TILE))]
    with multiprocessing.Pool(min(8, os.cpu_count())) as pool:
        results = pool.map(judge, jobs, chunksize=16)
    ssim = sum(r[0] for r in results) / sum(r[1] for r in results)
    mse = sum(r[2] for r in results) / sum(r[3] for r in results)
    print("%.5f %.2f" % (ssim, 10 * math.log10(255 * 255 / mse)))


if __name__ == "__main__":
    main()

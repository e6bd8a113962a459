"""The pyramid's halving, computed independently of the program for tests to compare with."""

import numpy


def halve(pixels):
    """The 2 x 2 box average over the pixels that exist, rounded half up: (sum + n / 2) // n."""
    height, width = pixels.shape[:2]
    out_h, out_w = (height + 1) // 2, (width + 1) // 2
    padded = numpy.zeros((2 * out_h, 2 * out_w, 3), numpy.int64)
    padded[:height, :width] = pixels
    counts = numpy.zeros((2 * out_h, 2 * out_w), numpy.int64)
    counts[:height, :width] = 1
    sums = padded.reshape(out_h, 2, out_w, 2, 3).sum(axis=(1, 3))
    n = counts.reshape(out_h, 2, out_w, 2).sum(axis=(1, 3))[:, :, None]
    return ((sums + n // 2) // n).astype(numpy.uint8)

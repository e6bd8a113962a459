"""How near decoded pixels come to the expected ones."""

import math

import numpy


def psnr(a, b):
    """The peak signal-to-noise ratio of A against B in dB, 99 where they are equal."""
    mse = float(((a.astype(float) - b.astype(float)) ** 2).mean())
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def error_of(decoded, expected):
    """Decoded's PSNR against Expected, and the mean difference along its last row or column,
    whichever is worse: an edge a layout got wrong shows there."""
    difference = numpy.abs(decoded.astype(int) - expected.astype(int))
    edge = max(difference[-1].mean(), difference[:, -1].mean())
    return psnr(decoded, expected), edge

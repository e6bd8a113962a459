"""What an IIIF level-0 info.json promises a client."""

import math


def implied_iiif_images(info):
    """Every image a client may ask for by info.json, as its path without the format's suffix,
    with its pixel size: every tile at every scale factor, every listed size and full/max."""
    width, height = info["width"], info["height"]
    images = {}
    for tiles in info["tiles"]:
        span_w, span_h = tiles["width"], tiles.get("height", tiles["width"])
        for scale in tiles["scaleFactors"]:
            for x in range(0, width, span_w * scale):
                for y in range(0, height, span_h * scale):
                    w, h = min(span_w * scale, width - x), min(span_h * scale, height - y)
                    size = (math.ceil(w / scale), math.ceil(h / scale))
                    images["%d,%d,%d,%d/%d,%d/0/default" % (x, y, w, h, *size)] = size
    for size in info["sizes"]:
        images["full/%d,%d/0/default" % (size["width"], size["height"])] = (
            size["width"], size["height"])
    images["full/max/0/default"] = (info.get("maxWidth", width), info.get("maxHeight", height))
    return images

#!/usr/bin/env python3
"""The batch recolouring a Python user would write with Pillow and numpy, for scripts/measure.sh
to time beside vantrel-batch: every pixel whose red, green and blue each lie within TOLERANCE of
FROM becomes TO (alpha kept), and the picture is saved in its own format into OUTDIR, JPEG and lossy
WebP at quality 90, lossless WebP without loss.

Usage: peer-pillow.py OUTDIR R,G,B R,G,B TOLERANCE [--lossless] FILE...
"""
import os
import sys

import numpy
from PIL import Image


def main():
    out_dir, source, target, tolerance = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    files = sys.argv[5:]
    lossless = False
    if files and files[0] == "--lossless":
        lossless = True
        files = files[1:]
    low = numpy.array([int(v) for v in source.split(",")], dtype=numpy.int16) - tolerance
    high = low + 2 * tolerance
    to = numpy.array([int(v) for v in target.split(",")], dtype=numpy.uint8)
    for path in files:
        with Image.open(path) as image:
            kind = image.format
            if image.mode not in ("RGB", "RGBA"):
                image = image.convert("RGBA" if "transparency" in image.info else "RGB")
            pixels = numpy.array(image)
        rgb = pixels[..., :3].astype(numpy.int16)
        match = numpy.all((rgb >= low) & (rgb <= high), axis=-1)
        pixels[..., :3][match] = to
        out = Image.fromarray(pixels)
        name = os.path.join(out_dir, os.path.basename(path))
        if kind == "JPEG":
            out.save(name, "JPEG", quality=90)
        elif kind == "WEBP":
            out.save(name, "WEBP", lossless=lossless, quality=90)
        else:
            out.save(name, kind)


if __name__ == "__main__":
    main()

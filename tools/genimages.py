#!/usr/bin/python3
"""Writes the image fixtures of the image tests with PIL: one 3 x 2 picture of known pixels as PNG (with one
half-transparent pixel), BMP and JPEG (opaque, full chroma resolution at the highest quality).

Usage: genimages.py <folder>"""
import sys

from PIL import Image

ROWS = [
    [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)],
    [(255, 255, 255, 255), (0, 0, 0, 255), (200, 100, 50, 128)],
]


def picture(mode):
    image = Image.new("RGBA", (3, 2))
    image.putdata([pixel for row in ROWS for pixel in row])
    return image if mode == "RGBA" else image.convert(mode)


folder = sys.argv[1]
picture("RGBA").save(f"{folder}/known.png")
picture("RGB").save(f"{folder}/known.bmp")
picture("RGB").save(f"{folder}/known.jpg", quality=100, subsampling=0)

#!/usr/bin/python3
"""Converts colours with the icc_colour package: reads two profiles, converts
a numpy array and a Pillow image from the first to the second, and a few
colours one by one.

    PYTHONPATH=PREFIX/lib/python3.X/dist-packages /usr/bin/python3 examples/convert_image.py RGB.icc CMYK.icc [OUT.tif]
"""
import sys

import numpy as np
from PIL import Image

import icc_colour as ic


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    src, dst = ic.Profile(sys.argv[1]), ic.Profile(sys.argv[2])
    for p in (src, dst):
        print(f"{p.name}: {p.description!r}, {p.device_class} {p.colour_space} -> {p.pcs}, "
              f"version {p.version_text}, {len(p.tags)} tags")

    # An array of pixels: a 64 x 48 ramp, converted on all CPUs.
    t = ic.Transform(src, dst, intent="relative")
    ramp = np.linspace(0, 255, 64 * 48 * 3).astype(np.uint8).reshape(48, 64, 3)
    out = t.convert(ramp)
    print(f"array {ramp.shape} {ramp.dtype} -> {out.shape} {out.dtype}; first pixel {ramp[0, 0]} -> {out[0, 0]}")
    assert out.tobytes() == t.convert_reference(ramp).tobytes()

    # Single colours, device values 0..1, through both profiles.
    colours = [[1, 1, 1], [1, 0.5, 0], [0, 0, 0]]
    for c, v in zip(colours, ic.evaluate(src, colours, intent="relative", output_profile=dst)):
        print(f"{c} -> {np.round(v, 4).tolist()}")

    # A Pillow image, with the output profile embedded.
    im = Image.fromarray(ramp, "RGB")
    im.info["icc_profile"] = src.to_bytes()
    converted = ic.convert_image(im, dst, intent="relative")
    print(f"image {im.mode} {im.size} -> {converted.mode}, embedded profile of "
          f"{len(converted.info['icc_profile'])} bytes")
    if len(sys.argv) == 4:
        converted.save(sys.argv[3])
        print(f"wrote {sys.argv[3]}")


if __name__ == "__main__":
    main()

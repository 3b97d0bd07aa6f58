"""Colour conversion of Pillow images through the library's engine.

convert_image(image, output_profile, input_profile=None, ...) converts a
PIL.Image (modes L, LA, RGB, RGBA, CMYK, I;16, I;16L and I;16B) and
returns a new image with the output profile embedded
(image.info["icc_profile"]). profile_to_profile() takes the arguments of
PIL.ImageCms.profileToProfile for the common cases.
"""

import warnings

import numpy as np
from PIL import Image

from . import IccError, Intent, Profile, Transform, _intent_of

# Pillow mode -> (colour channels, extra channels, dtype of the samples).
_MODES = {
    "L": (1, 0, np.uint8),
    "LA": (1, 1, np.uint8),
    "RGB": (3, 0, np.uint8),
    "RGBA": (3, 1, np.uint8),
    "CMYK": (4, 0, np.uint8),
    "I;16": (1, 0, "<u2"),
    "I;16L": (1, 0, "<u2"),
    "I;16B": (1, 0, ">u2"),
}

# ImageCms's flag for black point compensation.
_FLAG_BPC = 0x2000


def _profile(p):
    """A Profile from a Profile, a path, bytes or an ImageCms profile."""
    if p is None or isinstance(p, Profile):
        return p
    tobytes = getattr(p, "tobytes", None)  # ImageCmsProfile
    if tobytes is None and hasattr(p, "profile"):
        tobytes = getattr(p.profile, "tobytes", None)
    if tobytes is not None:
        return Profile(tobytes())
    return Profile(p)


def _output_mode(channels, extra, sixteen, input_mode):
    if channels == 1:
        if sixteen:
            if extra:
                raise IccError(f"{input_mode}: Pillow has no 16-bit gray mode with alpha")
            return "I;16", 0
        return ("LA", 1) if extra else ("L", 0)
    if channels == 3:
        return ("RGBA", 1) if extra else ("RGB", 0)
    if channels == 4:
        if extra:
            warnings.warn("Pillow has no CMYK mode with alpha: the alpha channel is left out", stacklevel=3)
        return "CMYK", 0
    raise IccError(f"Pillow has no mode for {channels} colour channels")


def convert_image(image, output_profile, input_profile=None, intent=Intent.PERCEPTUAL, bpc=False, *,
                  threads=None, embed=True):
    """Converts a Pillow image from its profile to output_profile.

    The source profile is input_profile, else the one embedded in the image
    (image.info["icc_profile"]), else, for an RGB image, the bundled sample
    sRGB (with a warning); a gray or CMYK image without one is refused.
    Alpha is copied through. 16-bit gray (I;16) stays 16-bit when the
    output is gray; Pillow has no 16-bit colour mode, so other outputs are
    8-bit. Returns a new image with the output profile embedded (embed=False
    leaves it out).
    """
    if not isinstance(image, Image.Image):
        raise IccError("image: a PIL.Image is needed")
    mode = image.mode
    if mode not in _MODES:
        raise IccError(f"image: mode {mode} is not converted (L, LA, RGB, RGBA, CMYK, I;16 and its variants)")
    channels, extra, dtype = _MODES[mode]
    dst = _profile(output_profile)
    src = _profile(input_profile)
    if src is None:
        embedded = image.info.get("icc_profile")
        if embedded:
            src = Profile(embedded)
        elif channels == 3:
            warnings.warn("the image has no embedded profile; assuming sRGB (the bundled sample sRGB)",
                          stacklevel=2)
            src = Profile.srgb()
        else:
            raise IccError(f"image: a {mode} image without an embedded profile needs input_profile")
    if src.channels != channels:
        raise IccError(f"{src.name}: the source profile's space {src.colour_space} does not fit a {mode} image")
    t = Transform(src, dst, intent=intent, bpc=bpc, threads=threads)
    w, h = image.size
    raw = np.frombuffer(image.tobytes(), dtype=np.dtype(dtype)).reshape(h, w, channels + extra)
    sixteen = raw.dtype.itemsize == 2
    out_mode, out_extra = _output_mode(t.out_channels, extra, sixteen, mode)
    out_dtype = np.uint16 if out_mode == "I;16" else np.uint8
    out = np.empty((h, w, t.out_channels + out_extra), out_dtype)
    t.convert(raw.astype(raw.dtype.newbyteorder("=")) if not raw.dtype.isnative else raw, out=out)
    if out_mode == "I;16":
        out = out.astype("<u2")
    result = Image.frombytes(out_mode, (w, h), out.tobytes())
    result.info = {k: v for k, v in image.info.items() if k != "icc_profile"}
    if embed:
        result.info["icc_profile"] = dst.to_bytes()
    return result


def profile_to_profile(im, inputProfile, outputProfile, renderingIntent=0, outputMode=None, inPlace=False,
                       flags=0):
    """PIL.ImageCms.profileToProfile for the common cases, through the
    engine. inputProfile and outputProfile are paths, bytes, Profiles or
    ImageCms profiles; renderingIntent is ImageCms's number (0 perceptual,
    1 relative colorimetric, 2 saturation, 3 absolute colorimetric); flags
    takes ImageCms's black point compensation flag (others are ignored);
    outputMode, when given, must be the mode the conversion gives; inPlace
    replaces the image's pixels (the modes must be equal) and returns None.
    The result carries the output profile in info["icc_profile"]."""
    result = convert_image(im, outputProfile, inputProfile, intent=_intent_of(renderingIntent),
                           bpc=bool(flags & _FLAG_BPC))
    if outputMode is not None and outputMode != result.mode:
        raise IccError(f"outputMode {outputMode}: the conversion gives {result.mode}")
    if inPlace:
        if result.mode != im.mode:
            raise IccError(f"inPlace: the conversion gives {result.mode}, the image is {im.mode}")
        im.paste(result)
        im.info["icc_profile"] = result.info.get("icc_profile")
        return None
    return result

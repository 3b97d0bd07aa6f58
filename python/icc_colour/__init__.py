"""icc_colour: ICC profiles and exact colour conversion of numpy arrays and
Pillow images, over the icc-colour library.

    >>> import numpy as np, icc_colour as ic
    >>> srgb = ic.Profile.srgb()
    >>> cmyk = ic.Profile("samples/sample_cmyk.icc")
    >>> t = ic.Transform(srgb, cmyk, intent="relative")
    >>> t.convert(np.zeros((2, 2, 3), np.uint8)).shape
    (2, 2, 4)

Every conversion goes through the library's transform engine, so its results
equal the C++ engine's byte for byte.
"""

import enum
import os

import numpy as np

from . import _icc_colour
from ._icc_colour import CheckResult, IccError, Profile, default_threads
from ._paths import VERSION as __version__

__all__ = [
    "IccError",
    "Intent",
    "Profile",
    "CheckResult",
    "Transform",
    "evaluate",
    "make_link",
    "convert_image",
    "default_threads",
]

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class Intent(enum.IntEnum):
    """Rendering intents. Functions also take their names in lower case
    ("perceptual", "relative", "saturation", "absolute", ...) or the
    programs' letters (p r s a P S d)."""

    PERCEPTUAL = 0
    RELATIVE_COLORIMETRIC = 1
    SATURATION = 2
    ABSOLUTE_COLORIMETRIC = 3
    ABSOLUTE_PERCEPTUAL = 97
    ABSOLUTE_SATURATION = 98
    DEFAULT = 99


def _intent_of(intent):
    return int(intent) if isinstance(intent, enum.Enum) else intent


def _srgb():
    """The bundled sample sRGB profile."""
    return Profile(os.path.join(_PACKAGE_DIR, "data", "sample_srgb.icc"))


def _save(self, path):
    """Writes the profile's bytes to path."""
    with open(path, "wb") as f:
        f.write(self.to_bytes())


def _rendering_intent(self):
    try:
        return Intent(self._rendering_intent)
    except ValueError:
        return self._rendering_intent


Profile.srgb = staticmethod(_srgb)
Profile.save = _save
Profile.rendering_intent = property(_rendering_intent, doc="The header's rendering intent")

# Sample types the engine converts.
_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32), np.dtype(np.float64))
# What the colour channels of a side encode (None: by the side's space).
_ENCODINGS = {None: -1, "device": 0, "lab": 1, "lab_v2": 2, "xyz": 3}
_ENCODING_NAMES = {v: k for k, v in _ENCODINGS.items() if k}
# Pixels per row when a flat list of pixels is cut into rows, so that the
# engine's threads share a long list.
_FLAT_ROW = 4096


def _check_dtype(a, what):
    if a.dtype.newbyteorder("=") not in _DTYPES or a.dtype.kind not in "uf":
        raise IccError(
            f"{what}: dtype {a.dtype} is not converted (uint8, uint16, float32 or float64)")


def _native(a):
    """The array in the machine's byte order (a copy only when it is not)."""
    return a if a.dtype.isnative else a.astype(a.dtype.newbyteorder("="))


def _view3(a, rows, width):
    """A view of a as (rows, width, channels) whose pixels lie side by side
    in rows of positive stride, or None when a is not laid out so."""
    c = a.shape[-1]
    it = a.itemsize
    v = a.view()
    try:
        v.shape = (rows, width, c)
    except AttributeError:
        return None
    if c > 1 and v.strides[2] != it:
        return None
    if c == 1 and v.strides[2] != it:
        # The stride of a one-sample axis means nothing; the engine wants it.
        v = np.lib.stride_tricks.as_strided(v, v.shape, (v.strides[0], v.strides[1], it),
                                            writeable=v.flags.writeable)
    if width > 1 and v.strides[1] != c * it:
        return None
    if rows > 1 and v.strides[0] < width * c * it:
        return None
    return v


def _blocks(a, mode):
    """The views of a to convert one after the other, for a plan of mode:
    ("grid", rows, width), ("rows1", n) or ("flat", n)."""
    c = a.shape[-1]
    if mode[0] == "grid":
        v = _view3(a, mode[1], mode[2])
        return None if v is None else [v]
    n = mode[1]
    if mode[0] == "rows1":
        # One pixel per row, rows as far apart as the array's pixels.
        if a.ndim != 2 or (c > 1 and a.strides[1] != a.itemsize) or (n > 1 and a.strides[0] < c * a.itemsize):
            return None
        stride = a.strides[0] if n > 1 else c * a.itemsize
        return [np.lib.stride_tricks.as_strided(a, (n, 1, c), (stride, c * a.itemsize, a.itemsize),
                                                writeable=a.flags.writeable)]
    flat = a.reshape(-1, c) if a.flags.c_contiguous else None
    if flat is None:
        return None
    full = (n // _FLAT_ROW) * _FLAT_ROW
    out = []
    if full:
        out.append(flat[:full].reshape(full // _FLAT_ROW, _FLAT_ROW, c))
    if n > full:
        out.append(flat[full:].reshape(1, n - full, c))
    return out


def _plan(a):
    """How an input array is cut into rows of pixels: a mode for _blocks and
    the array to read (a contiguous copy when its layout needs one; the copy
    holds the same values, so the results do not change)."""
    if a.ndim < 2:
        raise IccError("input: an array of shape (..., channels) is needed (one pixel is (1, channels))")
    if a.ndim == 2:
        n = a.shape[0]
        if a.flags.c_contiguous:
            return ("flat", n), a
        if _blocks(a, ("rows1", n)) is not None:
            return ("rows1", n), a
        return ("flat", n), np.ascontiguousarray(a)
    rows = int(np.prod(a.shape[:-2], dtype=np.int64))
    mode = ("grid", rows, a.shape[-2])
    if _blocks(a, mode) is None:
        a = np.ascontiguousarray(a)
    return mode, a


class Transform:
    """Converts arrays of pixels from one device space to another.

    Transform(source, destination, intent="perceptual", bpc=False, threads=None)
    converts through the source's device -> PCS lookup and the
    destination's PCS -> device lookup for the intent; Transform(link=LINK)
    through a device link. "lab" or "xyz" in place of one of the profiles
    puts PCS colours on that side: Transform(profile, "lab") gives the Lab
    colours of device values, Transform("lab", profile) the device values
    of Lab colours (no black point compensation then). threads=None takes the engine's default (the
    ICC_THREADS environment variable, else every CPU); 1 converts on the
    calling thread. The GIL is released while converting.

    in_encoding and out_encoding say what the colour channels of a side
    hold: "device" values (0..1 as the sample type stores them), or on a
    side whose space is Lab or XYZ "lab" (the version 4 Lab codes for 8 and
    16 bits), "lab_v2" (the version 2 16-bit codes) or "xyz" (16-bit 1.15
    fixed point); float samples hold the values themselves. None (the
    default) takes "lab" for a Lab space, "xyz" for an XYZ space and
    "device" elsewhere.
    """

    def __init__(self, source=None, destination=None, intent=Intent.PERCEPTUAL, bpc=False, threads=None, *,
                 link=None, in_encoding=None, out_encoding=None):
        self._threads = 0 if threads is None else int(threads)
        if self._threads < 0:
            raise IccError("threads: 0 or more (0 = the engine's default)")
        for e in (in_encoding, out_encoding):
            if e not in _ENCODINGS:
                raise IccError(f"encoding {e!r}: device, lab, lab_v2 or xyz")
        encodings = (_ENCODINGS[in_encoding], _ENCODINGS[out_encoding])
        pcs = {"lab": 0x4C616220, "xyz": 0x58595A20}
        if link is not None:
            if source is not None or destination is not None:
                raise IccError("Transform: give two profiles or link=, not both")
            self._t = _icc_colour._Transform(link, self._threads, *encodings)
        elif isinstance(source, str) or isinstance(destination, str):
            side = source if isinstance(source, str) else destination
            profile = destination if isinstance(source, str) else source
            if side.lower() not in pcs or isinstance(profile, str) or profile is None:
                raise IccError('Transform: one profile and "lab" or "xyz" for a PCS side')
            if bpc:
                raise IccError("Transform: black point compensation needs two profiles")
            self._t = _icc_colour._Transform(profile, pcs[side.lower()], isinstance(destination, str),
                                             _intent_of(intent), self._threads, *encodings)
        else:
            if source is None or destination is None:
                raise IccError("Transform: a source and a destination profile (or link=) are needed")
            self._t = _icc_colour._Transform(source, destination, _intent_of(intent), bool(bpc), self._threads,
                                             *encodings)
        self.source, self.destination, self.link = source, destination, link
        self._args = dict(intent=_intent_of(intent), bpc=bool(bpc), threads=threads, in_encoding=in_encoding,
                          out_encoding=out_encoding)

    def __reduce__(self):
        # Pickled as its profiles and settings (for Dask workers and process
        # pools); the engine is set up again where it is unpickled.
        if self.link is not None:
            return (_remake, (None, None, self.link, self._args))
        return (_remake, (self.source, self.destination, None, self._args))

    in_channels = property(lambda self: self._t.in_channels, doc="Colour channels of the input")
    out_channels = property(lambda self: self._t.out_channels, doc="Colour channels of the output")
    in_space = property(lambda self: self._t.in_space)
    out_space = property(lambda self: self._t.out_space)
    in_encoding = property(lambda self: _ENCODING_NAMES[self._t.in_encoding])
    out_encoding = property(lambda self: _ENCODING_NAMES[self._t.out_encoding])

    def close(self):
        """Frees the engine's buffers and lookups now; the transform converts
        no more. A with block closes it at its end."""
        self._t.close()

    @property
    def closed(self):
        return self._t.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def thread_count(self, threads=None):
        """The threads a large conversion uses."""
        return self._t.thread_count(self._threads if threads is None else int(threads))

    def __repr__(self):
        return f"<icc_colour.Transform {self.in_space} ({self.in_channels}) -> {self.out_space} ({self.out_channels})>"

    def convert(self, pixels, out=None, *, dtype=None, threads=None, clip=None):
        """Converts pixels, an array of shape (..., channels): the colour
        channels of the input space, then extra channels (alpha) that are
        copied through. Returns an array of shape (..., out_channels +
        extra) of dtype (default: the input's), or writes into out.

        clip="count" also returns the number of values the store rule
        clipped, clip="mask" a boolean array (..., out_channels) marking
        them: (result, count_or_mask). Without clip nothing is collected.
        """
        return self._run(pixels, out, dtype, threads, clip, False)

    def convert_reference(self, pixels, out=None, *, dtype=None, clip=None):
        """The same conversion through the engine's per-pixel reference path
        (the oracle its fast paths equal byte for byte); slow."""
        return self._run(pixels, out, dtype, 1, clip, True)

    def _run(self, pixels, out, dtype, threads, clip, reference):
        if clip not in (None, "count", "mask"):
            raise IccError("clip: None, 'count' or 'mask'")
        a = _native(np.asarray(pixels))
        _check_dtype(a, "input")
        if a.ndim < 1 or a.shape[-1] < self.in_channels:
            got = a.shape[-1] if a.ndim else 0
            raise IccError(f"input: the last axis holds {got} channels, {self.in_space} needs {self.in_channels}"
                           " (then any extra channels)")
        extra = a.shape[-1] - self.in_channels
        lead = a.shape[:-1]
        if out is not None:
            if not isinstance(out, np.ndarray):
                raise IccError("out: a numpy array is needed")
            if not out.flags.writeable:
                raise IccError("out: the array is read-only")
            _check_dtype(out, "out")
            if not out.dtype.isnative:
                raise IccError("out: the array is not in the machine's byte order")
            if dtype is not None and np.dtype(dtype) != out.dtype:
                raise IccError("out: its dtype differs from dtype=")
            if out.shape[:-1] != lead or out.ndim != a.ndim or out.shape[-1] < self.out_channels or \
                    out.shape[-1] - self.out_channels > extra:
                raise IccError(f"out: shape {out.shape} does not fit the input {a.shape} "
                               f"({self.out_channels} colour channels and up to {extra} extra)")
            result = out
        else:
            odt = a.dtype if dtype is None else np.dtype(dtype)
            _check_dtype(np.empty(0, odt), "dtype")
            result = np.empty(lead + (self.out_channels + extra,), odt)
        mask = np.zeros(lead + (self.out_channels,), np.uint8) if clip == "mask" else None
        count = 0
        if a.size > 0:
            if np.may_share_memory(a, result):
                a = a.copy()
            mode, src = _plan(a)
            ins = _blocks(src, mode)
            target = result
            outs = _blocks(result, mode)
            if outs is None:
                target = np.empty(result.shape, result.dtype)
                outs = _blocks(target, mode)
            masks = [None] * len(ins) if mask is None else _blocks(mask, mode)
            nthreads = self._threads if threads is None else int(threads)
            for i, o, m in zip(ins, outs, masks):
                count += self._t._convert(i, o, nthreads, reference, clip is not None, m)
            if target is not result:
                np.copyto(result, target)
        if clip == "count":
            return result, count
        if clip == "mask":
            return result, mask.astype(bool)
        return result


def _remake(source, destination, link, args):
    if link is not None:
        return Transform(link=link, threads=args["threads"], in_encoding=args["in_encoding"],
                         out_encoding=args["out_encoding"])
    return Transform(source, destination, **args)


def evaluate(profile, values, direction="forward", intent=Intent.DEFAULT, pcs=None, *, output_profile=None,
             bpc=False, matrix_first=False, return_status=False):
    """Converts colours through one lookup of a profile, as icceval does:
    direction "forward" (device -> PCS) or "backward" (PCS -> device), pcs
    "xyz", "lab" or None (the profile's own). With output_profile, device
    to device through both profiles (XYZ between them unless pcs says
    otherwise, black point compensation with bpc); a device link converts
    forward. values is an array (..., components): device values 0..1, XYZ
    with a white of Y = 1, Lab with L* 0..100. Returns an array (...,
    output components) of float64, and with return_status also the statuses
    (0 exact, 1 clipped) as an array (...)."""
    out, status = _icc_colour._evaluate(profile, np.asarray(values, dtype=np.float64), direction,
                                        _intent_of(intent), pcs, output_profile, bool(bpc), bool(matrix_first))
    return (out, status) if return_status else out


def make_link(source, destination, intent=Intent.PERCEPTUAL, bpc=False, grid=0, *, input_entries=256,
              output_entries=256, description=None, copyright=None):
    """A device link profile from source to destination, as icclink makes
    it: a 16-bit Lut on a grid of grid points per input (0 = 33 for up to 3
    inputs, 17 for 4, 9 for more), the description (default "Device link A
    -> B"), the copyright and the profile sequence. Returns a Profile; write
    it with to_bytes() or save(path)."""
    return _icc_colour._make_link(source, destination, _intent_of(intent), bool(bpc), int(grid),
                                  int(input_entries), int(output_entries), description, copyright)


def convert_image(*args, **kwargs):
    """Converts a Pillow image (see icc_colour.pillow.convert_image)."""
    from .pillow import convert_image as convert
    return convert(*args, **kwargs)

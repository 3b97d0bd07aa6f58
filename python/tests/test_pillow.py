"""Pillow images: every mode through convert_image, the embedded profiles,
the drop-in for ImageCms.profileToProfile, and agreement with ImageCms."""
import io
import warnings

import numpy as np
import pytest
from PIL import Image, ImageCms

import icc_colour as ic
from conftest import corpus_profiles, sample
from icc_colour.pillow import convert_image, profile_to_profile

RNG = np.random.default_rng(7)


def image_of(mode, w=31, h=17):
    sizes = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4}
    if mode.startswith("I;16"):
        a = RNG.integers(0, 65536, (h, w), dtype=np.uint16)
        order = {"I;16": "<u2", "I;16L": "<u2", "I;16B": ">u2"}[mode]
        return Image.frombytes(mode, (w, h), a.astype(order).tobytes()), a[..., None]
    a = RNG.integers(0, 256, (h, w, sizes[mode]), dtype=np.uint8)
    return Image.frombytes(mode, (w, h), a.tobytes()), a


# mode -> (input profile, output profile, output mode)
MODES = {
    "L": ("sample_gray.icc", "sample_srgb.icc", "RGB"),
    "LA": ("sample_gray.icc", "sample_srgb.icc", "RGBA"),
    "RGB": ("sample_srgb.icc", "sample_cmyk.icc", "CMYK"),
    "RGBA": ("sample_srgb.icc", "sample_gray.icc", "LA"),
    "CMYK": ("sample_cmyk.icc", "sample_srgb.icc", "RGB"),
    "I;16": ("sample_gray.icc", "sample_gray.icc", "I;16"),
    "I;16L": ("sample_gray.icc", "sample_srgb.icc", "RGB"),
    "I;16B": ("sample_gray.icc", "sample_gray.icc", "I;16"),
}


@pytest.mark.parametrize("mode", sorted(MODES))
def test_every_mode(mode, tmp_path):
    src_name, dst_name, out_mode = MODES[mode]
    src, dst = ic.Profile(sample(src_name)), ic.Profile(sample(dst_name))
    im, pixels = image_of(mode)
    im.info["icc_profile"] = src.to_bytes()
    out = convert_image(im, dst, intent="relative")
    assert out.mode == out_mode and out.size == im.size
    # The output profile is embedded byte for byte, and survives a save.
    assert out.info["icc_profile"] == dst.to_bytes()
    if out_mode != "I;16":
        path = tmp_path / ("out.tif" if out_mode == "CMYK" else "out.png")
        out.save(path)
        assert Image.open(path).info["icc_profile"] == dst.to_bytes()
    # The pixels are the engine's.
    t = ic.Transform(src, dst, intent="relative")
    dtype = np.uint16 if out_mode == "I;16" else np.uint8
    expected = t.convert(pixels, dtype=dtype)
    got = np.asarray(out)
    if got.ndim == 2:
        got = got[..., None]
    assert np.array_equal(got.astype(dtype), expected)


def test_profile_sources_and_defaults(srgb, cmyk):
    im, _ = image_of("RGB")
    with pytest.warns(UserWarning, match="assuming sRGB"):
        assumed = convert_image(im, cmyk)
    explicit = convert_image(im, cmyk, input_profile=ic.Profile.srgb())
    assert assumed.tobytes() == explicit.tobytes()
    # Paths, bytes and ImageCms profiles are taken too.
    by_path = convert_image(im, sample("sample_cmyk.icc"), input_profile=sample("sample_srgb.icc"))
    by_cms = convert_image(im, ImageCms.getOpenProfile(sample("sample_cmyk.icc")),
                           input_profile=ImageCms.getOpenProfile(sample("sample_srgb.icc")))
    assert by_path.tobytes() == by_cms.tobytes() == explicit.tobytes()
    # No warning when the image carries its profile.
    im.info["icc_profile"] = srgb.to_bytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert convert_image(im, cmyk).tobytes() == explicit.tobytes()
    assert "icc_profile" not in convert_image(im, cmyk, embed=False).info


def test_refusals(srgb, cmyk):
    gray, _ = image_of("L")
    with pytest.raises(ic.IccError, match="needs input_profile"):
        convert_image(gray, srgb)
    rgb, _ = image_of("RGB")
    with pytest.raises(ic.IccError, match="does not fit"):
        convert_image(rgb, srgb, input_profile=cmyk)
    with pytest.raises(ic.IccError, match="mode"):
        convert_image(Image.new("F", (4, 4)), srgb, input_profile=srgb)
    with pytest.raises(ic.IccError):
        convert_image(np.zeros((4, 4, 3), np.uint8), srgb)


def test_profile_to_profile_drop_in(srgb, cmyk):
    im, _ = image_of("RGB")
    ours = profile_to_profile(im, sample("sample_srgb.icc"), sample("sample_cmyk.icc"), renderingIntent=1,
                              flags=ImageCms.FLAGS["BLACKPOINTCOMPENSATION"])
    assert ours.tobytes() == convert_image(im, cmyk, srgb, intent="relative", bpc=True).tobytes()
    with pytest.raises(ic.IccError):
        profile_to_profile(im, srgb, cmyk, outputMode="RGB")
    same = im.copy()
    assert profile_to_profile(same, srgb, srgb, inPlace=True) is None
    assert same.tobytes() == convert_image(im, srgb, srgb).tobytes()


def pillow_gap(src_path, dst_path, im, intent=0):
    """How far ImageCms and the engine differ, in levels: the largest
    difference, the 99th percentile and the mean."""
    theirs = ImageCms.profileToProfile(im, src_path, dst_path, renderingIntent=intent,
                                       outputMode={1: "L", 3: "RGB", 4: "CMYK"}[ic.Profile(dst_path).channels])
    ours = convert_image(im, dst_path, input_profile=src_path, intent=intent)
    d = np.abs(np.asarray(theirs, np.int32) - np.asarray(ours, np.int32))
    return int(d.max()), float(np.percentile(d, 99)), float(d.mean())


def smooth_rgb(n=48):
    # A ramp over the cube: what photographs mostly hold, away from the
    # extremes where the two engines clip differently.
    v = np.linspace(0.1, 0.9, n)
    r, g, b = np.meshgrid(v, v, v, indexing="ij")
    a = (np.stack([r, g, b], -1).reshape(n * n, n, 3) * 255 + 0.5).astype(np.uint8)
    return Image.fromarray(a, "RGB")


def noisy_cmyk(n=64):
    return Image.frombytes("CMYK", (n, n), RNG.integers(0, 256, (n, n, 4), dtype=np.uint8).tobytes())


# Matrix and gray profiles agree within a few levels everywhere. Through
# CMYK Luts the yardstick interpolates a precomputed 8-bit grid of its own:
# a few pixels differ by more, 99 % of the values within a few levels.
def test_agreement_with_imagecms_on_the_samples():
    rgb, cmyk = smooth_rgb(), noisy_cmyk()
    figures = {}
    for intent in (0, 1):
        figures[("srgb->gray", intent)] = pillow_gap(sample("sample_srgb.icc"), sample("sample_gray.icc"), rgb, intent)
        figures[("srgb->srgb", intent)] = pillow_gap(sample("sample_srgb.icc"), sample("sample_srgb.icc"), rgb, intent)
        figures[("srgb->cmyk", intent)] = pillow_gap(sample("sample_srgb.icc"), sample("sample_cmyk.icc"), rgb, intent)
        figures[("cmyk->srgb", intent)] = pillow_gap(sample("sample_cmyk.icc"), sample("sample_srgb.icc"), cmyk, intent)
    print("ImageCms agreement (max, p99, mean levels):", figures)
    for (pair, _), (worst, p99, mean) in figures.items():
        if "cmyk" in pair:
            assert p99 <= 4 and mean <= 1, (pair, worst, p99, mean)
        else:
            assert worst <= 3, (pair, worst)


def test_agreement_with_imagecms_on_the_corpus():
    paths = corpus_profiles()
    rgb = [p for p in paths if ic.Profile(p).colour_space == "RGB" and ic.Profile(p).device_class in ("mntr", "scnr")]
    cmyk = [p for p in paths if ic.Profile(p).colour_space == "CMYK" and ic.Profile(p).device_class == "prtr"]
    if not rgb:
        pytest.skip("no corpus profiles (apt-get install icc-profiles-free libgs-common colord-data)")
    src = sample("sample_srgb.icc")
    figures = {}
    for path in rgb + cmyk:
        try:
            figures[path] = pillow_gap(src, path, smooth_rgb(24))
            if path in cmyk:
                figures[path + " (to sRGB)"] = pillow_gap(path, src, noisy_cmyk())
        except (ImageCms.PyCMSError, OSError):
            continue  # a profile ImageCms cannot open
    print("ImageCms agreement on the corpus (max, p99, mean levels):", figures)
    for path, (worst, p99, mean) in figures.items():
        if "cmyk" in path.lower():
            assert p99 <= 4 and mean <= 1, (path, worst, p99, mean)
        else:
            assert worst <= 3, (path, worst)

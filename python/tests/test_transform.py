"""Transforms of numpy arrays: byte for byte the C++ engine's results on every
sample type, extra channels, strided and non-contiguous layouts, out= and
threads; clip reports; the GIL released; bad arguments raise."""
import subprocess
import threading
import time

import numpy as np
import pytest

import icc_colour as ic
from conftest import corpus, program, sample

RNG = np.random.default_rng(20261221)


def noisy(shape, dtype):
    if np.dtype(dtype).kind == "f":
        # Mostly in range, some beyond it to exercise the clipping.
        return RNG.uniform(-0.05, 1.05, shape).astype(dtype)
    hi = np.iinfo(dtype).max
    return RNG.integers(0, hi + 1, shape, dtype=dtype)


@pytest.fixture(scope="module")
def rgb_to_cmyk(srgb, cmyk):
    return ic.Transform(srgb, cmyk, intent="relative")


@pytest.fixture(scope="module")
def cmyk_to_rgb(srgb, cmyk):
    return ic.Transform(cmyk, srgb, intent=ic.Intent.PERCEPTUAL, bpc=True)


# Layouts of the input: how the array given to convert() is made from a
# contiguous (H, W, C) block. Each changes strides or contiguity.
LAYOUTS = {
    "contiguous": lambda a: a,
    "crop (row stride)": lambda a: a[3:-2, 5:-4],
    "every other pixel": lambda a: a[:, ::2],
    "flipped rows": lambda a: a[::-1],
    "fortran order": lambda a: np.asfortranarray(a),
    "pixel list": lambda a: a.reshape(-1, a.shape[-1]),
    "strided pixel list": lambda a: a.reshape(-1, a.shape[-1])[::3],
    "4-d batch": lambda a: a.reshape(2, a.shape[0] // 2, a.shape[1], a.shape[2]),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("extra", [0, 1, 2])
def test_convert_equals_the_engine_reference(rgb_to_cmyk, layout, dtype, extra):
    block = noisy((64, 70, 3 + extra), dtype)
    a = LAYOUTS[layout](block)
    expected = rgb_to_cmyk.convert_reference(np.ascontiguousarray(a))
    for threads in (1, 4):
        got = rgb_to_cmyk.convert(a, threads=threads)
        assert got.shape == a.shape[:-1] + (4 + extra,) and got.dtype == a.dtype
        assert got.tobytes() == expected.tobytes(), (layout, threads)
    if extra:
        # Extra channels are copied through unchanged.
        assert np.array_equal(expected[..., 4:], np.ascontiguousarray(a)[..., 3:])


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
def test_large_threaded_conversion_equals_reference(cmyk_to_rgb, dtype):
    # Large enough for the engine's workers and pixel cache (a CMYK Lut with
    # black point compensation).
    a = noisy((300, 256, 4), dtype)
    ref = cmyk_to_rgb.convert_reference(a)
    assert cmyk_to_rgb.convert(a).tobytes() == ref.tobytes()
    assert cmyk_to_rgb.convert(a, threads=3).tobytes() == ref.tobytes()


def test_mixed_sample_types_and_out(rgb_to_cmyk):
    a = noisy((40, 50, 4), np.uint8)
    ref16 = rgb_to_cmyk.convert_reference(a, dtype=np.uint16)
    assert rgb_to_cmyk.convert(a, dtype=np.uint16).tobytes() == ref16.tobytes()
    # out= views the engine can write into directly, and ones it cannot.
    big = np.zeros((60, 80, 5), np.uint16)
    view = big[5:45, 10:60]
    assert rgb_to_cmyk.convert(a, out=view) is view
    assert view.tobytes() == ref16.tobytes() and not big[:5].any() and not big[:, :10].any()
    fortran = np.asfortranarray(np.zeros((40, 50, 5), np.uint16))
    rgb_to_cmyk.convert(a, out=fortran)
    assert np.array_equal(fortran, ref16)
    # Fewer extra channels in out= drops the rest.
    dropped = np.zeros((40, 50, 4), np.uint8)
    rgb_to_cmyk.convert(a, out=dropped)
    assert np.array_equal(dropped, rgb_to_cmyk.convert_reference(a)[..., :4])


def test_in_place_when_the_buffers_overlap(srgb):
    t = ic.Transform(srgb, srgb, intent="relative")
    a = noisy((50, 60, 3), np.uint8)
    ref = t.convert_reference(a)
    t.convert(a, out=a)
    assert np.array_equal(a, ref)


def test_against_iccraster_convert(tmp_path, srgb, cmyk):
    # The whole path through the C++ program: a TIFF converted by iccraster
    # equals the same pixels converted here.
    from PIL import Image
    a = noisy((37, 53, 3), np.uint8)
    src = tmp_path / "in.tif"
    Image.fromarray(a, "RGB").save(src)
    out = tmp_path / "out.tif"
    subprocess.run([program("iccraster"), "--quiet", "convert", "-i", "r", "--input-profile", sample("sample_srgb.icc"),
                    "--output-profile", sample("sample_cmyk.icc"), str(src), str(out)], check=True)
    theirs = np.asarray(Image.open(out))
    ours = ic.Transform(srgb, cmyk, intent="relative").convert(a)
    assert theirs.tobytes() == ours.tobytes()


def test_corpus_pairs_equal_reference():
    pairs = [("ghostscript/srgb.icc", "ghostscript/default_cmyk.icc"), ("ghostscript/default_cmyk.icc", "ghostscript/a98.icc"),
             ("colord/sRGB.icc", "ghostscript/default_gray.icc")]
    for s, d in pairs:
        t = ic.Transform(ic.Profile(corpus(s)), ic.Profile(corpus(d)), intent="perceptual", bpc=True)
        a = noisy((200, 200, t.in_channels), np.uint8)
        assert t.convert(a).tobytes() == t.convert_reference(a).tobytes(), (s, d)


def test_clip_report(cmyk_to_rgb):
    # With a clip report the engine converts on its ordered path (rows handed
    # back in order); the pixels are the same. The lookups of these profiles
    # clip their own results into range, so the store rule clips nothing.
    a = noisy((300, 256, 4), np.uint8)
    plain = cmyk_to_rgb.convert(a, threads=4)
    got, count = cmyk_to_rgb.convert(a, threads=4, clip="count")
    ref, ref_count = cmyk_to_rgb.convert_reference(a, clip="count")
    assert got.tobytes() == plain.tobytes() == ref.tobytes()
    assert count == ref_count == 0
    got, mask = cmyk_to_rgb.convert(a[:5], clip="mask")
    assert mask.shape == (5, 256, 3) and mask.dtype == bool and not mask.any()
    assert got.tobytes() == plain[:5].tobytes()


def test_encodings(srgb):
    # A Lab side in the version 2 16-bit codes, against the reference and
    # against the version 4 codes of the same colours.
    lab = ic.Profile(corpus("ghostscript/lab.icc"))
    v4 = ic.Transform(srgb, lab, intent="relative")
    v2 = ic.Transform(srgb, lab, intent="relative", out_encoding="lab_v2")
    a = noisy((20, 30, 3), np.uint16)
    codes = v2.convert(a)
    assert codes.tobytes() == v2.convert_reference(a).tobytes()
    values = v4.convert(a.astype(np.float64) / 65535)
    expected_l = np.clip(np.trunc(values[..., 0] * 65280 / 100 + 0.5), 0, 65535)
    assert np.array_equal(codes[..., 0], expected_l.astype(np.uint16))
    with pytest.raises(ic.IccError):
        ic.Transform(srgb, lab, out_encoding="rgb")
    with pytest.raises(ic.IccError):
        ic.Transform(srgb, lab, out_encoding="device")  # 8-bit device samples cannot hold Lab


def test_link_transform_equals_two_profile_chain(srgb, cmyk):
    link = ic.make_link(srgb, cmyk, intent="relative")
    t = ic.Transform(link=link)
    a = noisy((40, 40, 3), np.uint16)
    assert t.convert(a).tobytes() == t.convert_reference(a).tobytes()
    assert (t.in_space, t.out_space) == ("RGB", "CMYK")


def test_two_threads_at_once_give_the_same_pixels(cmyk_to_rgb):
    a = noisy((256, 256, 4), np.uint8)
    ref = cmyk_to_rgb.convert(a, threads=1)
    results = [None] * 4

    def run(i):
        results[i] = cmyk_to_rgb.convert(a, threads=2)

    ts = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert all(r.tobytes() == ref.tobytes() for r in results)


def test_the_gil_is_released_while_converting(srgb):
    # A long conversion on one thread (engine threads=1); meanwhile this
    # thread keeps running Python. Were the GIL held, the longest pause
    # between two of its steps would be about the whole conversion.
    t = ic.Transform(ic.Profile(corpus("ghostscript/default_cmyk.icc")), srgb)
    a = noisy((512, 1024, 4), np.uint8)
    alone = 0.0
    while alone < 0.1 and a.shape[0] <= 8192:
        a = np.concatenate([a, a])  # long enough to measure
        start = time.perf_counter()
        t.convert(a, threads=1)
        alone = time.perf_counter() - start
    assert alone >= 0.1, "the conversion is too quick to measure"
    worker = threading.Thread(target=t.convert, args=(a,), kwargs={"threads": 1})
    steps, longest = 0, 0.0
    worker.start()
    last = time.perf_counter()
    while worker.is_alive():
        now = time.perf_counter()
        longest = max(longest, now - last)
        last = now
        steps += 1
    worker.join()
    # Held, the pause would last the whole conversion (about alone).
    assert steps > 100 and longest < 0.6 * alone, (steps, longest, alone)


def bad_calls(srgb, cmyk, t):
    rgb = np.zeros((4, 4, 3), np.uint8)
    readonly = np.zeros((4, 4, 4), np.uint8)
    readonly.flags.writeable = False
    return {
        "int32 samples": lambda: t.convert(rgb.astype(np.int32)),
        "float16 samples": lambda: t.convert(rgb.astype(np.float16)),
        "two channels": lambda: t.convert(np.zeros((4, 4, 2), np.uint8)),
        "a scalar": lambda: t.convert(np.uint8(3)),
        "one pixel without axis": lambda: t.convert(np.zeros(3, np.uint8)[0]),
        "out of another shape": lambda: t.convert(rgb, out=np.zeros((4, 5, 4), np.uint8)),
        "out with too few channels": lambda: t.convert(rgb, out=np.zeros((4, 4, 3), np.uint8)),
        "out with more extra channels": lambda: t.convert(rgb, out=np.zeros((4, 4, 5), np.uint8)),
        "read-only out": lambda: t.convert(rgb, out=readonly),
        "out not an array": lambda: t.convert(rgb, out=[0] * 64),
        "out dtype against dtype=": lambda: t.convert(rgb, out=np.zeros((4, 4, 4), np.uint8), dtype=np.uint16),
        "bad clip": lambda: t.convert(rgb, clip="all"),
        "bad intent": lambda: ic.Transform(srgb, cmyk, intent="vivid"),
        "negative threads": lambda: ic.Transform(srgb, cmyk, threads=-1),
        "a profile as link": lambda: ic.Transform(link=srgb),
        "a link as source": lambda: ic.Transform(ic.make_link(srgb, cmyk, grid=5), cmyk),
        "missing destination": lambda: ic.Transform(srgb),
    }


@pytest.mark.parametrize("case", sorted(bad_calls(None, None, None)))
def test_bad_calls_raise(srgb, cmyk, rgb_to_cmyk, case):
    with pytest.raises(ic.IccError) as e:
        bad_calls(srgb, cmyk, rgb_to_cmyk)[case]()
    assert str(e.value)


def test_big_endian_and_empty_inputs(rgb_to_cmyk):
    a = noisy((10, 10, 3), np.uint16)
    assert np.array_equal(rgb_to_cmyk.convert(a.astype(">u2")), rgb_to_cmyk.convert(a))
    assert rgb_to_cmyk.convert(np.zeros((0, 3), np.uint8)).shape == (0, 4)


def test_close_and_context_manager(srgb, cmyk):
    a = noisy((8, 8, 3), np.uint8)
    with ic.Transform(srgb, cmyk) as t:
        first = t.convert(a)
    assert t.closed and first.shape == (8, 8, 4)
    with pytest.raises(ic.IccError, match="closed"):
        t.convert(a)
    # Not while another thread converts through it.
    busy = ic.Transform(ic.Profile(corpus("ghostscript/default_cmyk.icc")), srgb)
    big = noisy((4096, 1024, 4), np.uint8)
    worker = threading.Thread(target=busy.convert, args=(big,), kwargs={"threads": 1})
    worker.start()
    while worker.is_alive() and not busy._t._active:
        pass
    with pytest.raises(ic.IccError, match="another thread"):
        busy.close()
    worker.join()
    busy.close()
    assert busy.closed


def test_pickled_profiles_and_transforms_convert_alike(srgb, cmyk):
    # What a Dask worker or a process pool receives.
    import pickle
    p = pickle.loads(pickle.dumps(cmyk))
    assert p.to_bytes() == cmyk.to_bytes() and p.name == cmyk.name
    a = noisy((16, 16, 3), np.uint16)
    for t in (ic.Transform(srgb, cmyk, intent="saturation", bpc=True, threads=2),
              ic.Transform(link=ic.make_link(srgb, cmyk, grid=9))):
        again = pickle.loads(pickle.dumps(t))
        assert again.convert(a).tobytes() == t.convert(a).tobytes()


def test_pcs_sides_give_what_evaluate_gives(srgb, cmyk):
    import pickle
    rgb = noisy((12, 10, 3), np.uint8)
    to_lab = ic.Transform(srgb, "lab", intent="relative")
    values = to_lab.convert(rgb, dtype=np.float64)
    np.testing.assert_array_equal(values, ic.evaluate(srgb, rgb / 255.0, pcs="lab", intent="relative"))
    codes = to_lab.convert(rgb)  # the version 4 8-bit Lab codes
    assert codes.tobytes() == to_lab.convert_reference(rgb).tobytes()
    lab = np.stack([RNG.uniform(0, 100, 50), RNG.uniform(-60, 60, 50), RNG.uniform(-60, 60, 50)], -1)
    from_lab = ic.Transform("lab", cmyk, intent="perceptual")
    np.testing.assert_array_equal(from_lab.convert(lab),
                                  ic.evaluate(cmyk, lab, direction="backward", pcs="lab", intent="perceptual"))
    xyz = ic.Transform(cmyk, "xyz", threads=2)
    assert xyz.out_encoding == "xyz"
    c16 = noisy((40, 30, 4), np.uint16)
    assert pickle.loads(pickle.dumps(xyz)).convert(c16).tobytes() == xyz.convert_reference(c16).tobytes()
    for bad in (lambda: ic.Transform("lab", "xyz"), lambda: ic.Transform(srgb, "luv"),
                lambda: ic.Transform(srgb, "lab", bpc=True), lambda: ic.Transform(srgb, "xyz", out_encoding="lab_v2")):
        with pytest.raises(ic.IccError):
            bad()

"""Single colours as icceval converts them, device links as icclink makes
them."""
import subprocess

import numpy as np
import pytest

import icc_colour as ic
from conftest import corpus, program, sample


def icceval(*args):
    done = subprocess.run([program("icceval"), *args], capture_output=True, text=True, check=True)
    rows = []
    for line in done.stdout.splitlines():
        _, out = line.split(" -> ")
        values, status = out.rsplit(" (", 1)
        rows.append(([float(v) for v in values.split()], int(status[0])))
    return np.array([r[0] for r in rows]), np.array([r[1] for r in rows])


COLOURS = {
    "RGB": [[1, 1, 1], [0.5, 0.25, 0.0], [0, 0, 0], [0.2, 0.9, 0.4]],
    "CMYK": [[0, 0, 0, 0], [1, 1, 1, 1], [0.3, 0.1, 0.6, 0.2]],
    "Lab": [[50, 0, 0], [70, 30, -40], [100, 0, 0]],
}

# (profile, icceval options, evaluate keywords, input colours)
CASES = {
    "forward default": ("sample_srgb.icc", [], {}, "RGB"),
    "forward to Lab": ("sample_cmyk.icc", ["-p", "lab", "-i", "r"], {"pcs": "lab", "intent": "relative"}, "CMYK"),
    "backward from Lab": ("sample_cmyk.icc", ["-d", "b", "-p", "lab", "-i", "p"],
                          {"direction": "backward", "pcs": "lab", "intent": "perceptual"}, "Lab"),
    "matrix first": ("sample_srgb.icc", ["-m", "-i", "a"], {"matrix_first": True, "intent": "absolute"}, "RGB"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_evaluate_is_icceval(case):
    name, opts, kw, space = CASES[case]
    colours = COLOURS[space]
    expected, status = icceval(*opts, sample(name), *[",".join(map(str, c)) for c in colours])
    got, got_status = ic.evaluate(ic.Profile(sample(name)), colours, return_status=True, **kw)
    np.testing.assert_allclose(got, expected, atol=5e-7)  # icceval prints 6 decimals
    assert np.array_equal(got_status, status)


def test_device_to_device_and_link(srgb, cmyk, tmp_path):
    colours = COLOURS["RGB"]
    text = [",".join(map(str, c)) for c in colours]
    expected, _ = icceval("-i", "r", "-b", sample("sample_srgb.icc"), sample("sample_cmyk.icc"), *text)
    got = ic.evaluate(srgb, colours, intent="relative", output_profile=cmyk, bpc=True)
    np.testing.assert_allclose(got, expected, atol=5e-7)
    link = ic.make_link(srgb, cmyk, intent="relative", bpc=True)
    link.save(tmp_path / "link.icc")
    expected, _ = icceval("--link", str(tmp_path / "link.icc"), *text)
    np.testing.assert_allclose(ic.evaluate(link, colours), expected, atol=5e-7)
    # Vectorised: any leading shape.
    grid = np.array(colours * 6).reshape(2, 3, 4, 3)
    assert ic.evaluate(srgb, grid).shape == (2, 3, 4, 3)


@pytest.mark.parametrize("bad", ["components", "direction", "pcs", "bpc alone", "link with pcs"])
def test_evaluate_bad_arguments(srgb, cmyk, bad):
    calls = {
        "components": lambda: ic.evaluate(srgb, [[1, 1]]),
        "direction": lambda: ic.evaluate(srgb, [[1, 1, 1]], direction="sideways"),
        "pcs": lambda: ic.evaluate(srgb, [[1, 1, 1]], pcs="luv"),
        "bpc alone": lambda: ic.evaluate(srgb, [[1, 1, 1]], bpc=True),
        "link with pcs": lambda: ic.evaluate(ic.make_link(srgb, cmyk, grid=3), [[1, 1, 1]], pcs="lab"),
    }
    with pytest.raises(ic.IccError):
        calls[bad]()


def same_link(ours, theirs):
    """Byte for byte, but for the creation date (bytes 24 to 35) and the
    MD5 ID that covers it (84 to 99): the two are made at different times."""
    assert theirs is not None and len(ours) == len(theirs)
    assert ours[:24] + ours[36:84] + ours[100:] == theirs[:24] + theirs[36:84] + theirs[100:]
    assert any(ours[84:100]) and any(theirs[84:100])
    return True


def icclink(tmp_path, *args):
    out = tmp_path / "link.icc"
    done = subprocess.run([program("icclink"), *args, str(out)], capture_output=True, text=True)
    return done.returncode, (out.read_bytes() if out.exists() else None), done.stderr


LINKS = {
    "default": ("sample_srgb.icc", "sample_cmyk.icc", [], {}),
    "relative bpc grid": ("sample_srgb.icc", "sample_cmyk.icc", ["-i", "r", "--bpc", "-g", "9"],
                          {"intent": "relative", "bpc": True, "grid": 9}),
    "texts and tables": ("sample_cmyk.icc", "sample_gray.icc",
                         ["-D", "Proof", "-C", "Mine", "--input-entries", "17", "--output-entries", "4096"],
                         {"description": "Proof", "copyright": "Mine", "input_entries": 17,
                          "output_entries": 4096}),
}


@pytest.mark.parametrize("case", sorted(LINKS))
def test_make_link_is_icclink(tmp_path, case):
    a, b, opts, kw = LINKS[case]
    rc, expected, _ = icclink(tmp_path, *opts, sample(a), sample(b))
    assert rc == 0
    link = ic.make_link(ic.Profile(sample(a)), ic.Profile(sample(b)), **kw)
    assert same_link(link.to_bytes(), expected)
    assert link.device_class == "link" and link.check().required_tags


def test_make_link_corpus_is_icclink(tmp_path):
    a, b = corpus("ghostscript/srgb.icc"), corpus("ghostscript/default_cmyk.icc")
    rc, expected, _ = icclink(tmp_path, "-i", "r", "--bpc", a, b)
    assert rc == 0
    assert same_link(ic.make_link(ic.Profile(a), ic.Profile(b), intent="r", bpc=True).to_bytes(), expected)


@pytest.mark.parametrize("opts,kw", [
    (["-g", "1"], {"grid": 1}),
    (["--input-entries", "5000"], {"input_entries": 5000}),
    (["-g", "255"], {"grid": 255}),
])
def test_make_link_refusals_carry_icclinks_message(tmp_path, opts, kw):
    a, b = sample("sample_cmyk.icc"), sample("sample_srgb.icc")
    rc, out, err = icclink(tmp_path, *opts, a, b)
    assert rc == 1 and out is None
    with pytest.raises(ic.IccError) as e:
        ic.make_link(ic.Profile(a), ic.Profile(b), **kw)
    assert err == f"icclink: {e.value}\n"


def test_make_link_refuses_a_link(srgb, cmyk):
    link = ic.make_link(srgb, cmyk, grid=3)
    with pytest.raises(ic.IccError, match="a device profile is needed, not one of class"):
        ic.make_link(link, cmyk)

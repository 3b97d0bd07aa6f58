"""Profiles: reading from paths, bytes and files, header fields and tags,
the dump and checks against iccshow, damaged input."""
import datetime
import io
import subprocess

import numpy as np
import pytest

import icc_colour as ic
from conftest import corpus, corpus_profiles, program, sample


def iccshow(*args):
    done = subprocess.run([program("iccshow"), *args], capture_output=True, text=True)
    return done.returncode, done.stdout


def test_sources_and_header(srgb):
    path = sample("sample_srgb.icc")
    data = open(path, "rb").read()
    from_bytes = ic.Profile(data)
    with open(path, "rb") as f:
        from_file = ic.Profile(f)
    from_view = ic.Profile(memoryview(bytearray(data)))
    for p in (srgb, from_bytes, from_file, from_view):
        assert p.to_bytes() == data
        assert (p.device_class, p.colour_space, p.pcs, p.channels) == ("mntr", "RGB", "XYZ", 3)
        assert p.version[0] == 2 and not p.is_v4
    assert srgb.name == path and from_bytes.name == "<bytes>"
    assert srgb.rendering_intent is ic.Intent.PERCEPTUAL
    assert isinstance(srgb.date, datetime.datetime)
    assert len(srgb.id) == 16 and srgb.size == len(data)
    assert srgb.description.startswith("Sample sRGB")
    assert ("rXYZ", "XYZ") in srgb.tags and ("desc", "desc") in srgb.tags


def test_tag_values(srgb):
    # The dump at verbosity 3 prints the same numbers the Python values hold.
    r = srgb.tag("rXYZ")
    assert r.shape == (1, 3) and 0.3 < r[0, 0] < 0.5
    wtpt = srgb.tag("wtpt")
    assert wtpt.shape == (1, 3) and abs(wtpt[0, 1] - 1.0) < 1e-3
    trc = srgb.tag("rTRC")
    assert isinstance(trc, (float, np.ndarray))
    if isinstance(trc, np.ndarray):
        assert trc[0] == 0.0 and trc[-1] == 1.0 and np.all(np.diff(trc) >= 0)
    assert srgb.tag("desc") == srgb.description
    assert srgb.tag("cprt") == srgb.copyright
    with pytest.raises(KeyError):
        srgb.tag("bXYY")


def test_version4_texts_and_curves():
    # colord's profiles are version 4: 'mluc' texts and 'para' curves.
    p = ic.Profile(corpus("colord/sRGB.icc"))
    assert p.is_v4 and p.version[0] == 4
    texts = p.tag("desc")
    assert isinstance(texts, dict) and p.description in texts.values()
    curve = p.tag("rTRC")
    if isinstance(curve, dict):
        assert curve["function"] in range(5) and len(curve["params"]) >= 1


@pytest.mark.parametrize("verbosity", [0, 1, 2, 3])
@pytest.mark.parametrize("name", ["sample_srgb.icc", "sample_cmyk.icc", "sample_gray.icc"])
def test_dump_and_check_are_iccshow(name, verbosity):
    path = sample(name)
    rc, text = iccshow("-v", str(verbosity), "--check", path)
    p = ic.Profile(path)
    check = p.check()
    assert p.dump(verbosity) + check.text == text
    assert bool(check) == (rc == 0)


def test_dump_and_check_on_the_corpus():
    paths = corpus_profiles()
    if not paths:
        pytest.skip("no corpus profiles (apt-get install icc-profiles-free libgs-common colord-data)")
    for path in paths:
        rc, text = iccshow("-v", "2", "--check", path)
        p = ic.Profile(path)
        check = p.check()
        assert p.dump(2) + check.text == text, path
        assert check.ok == (rc == 0), path
        assert check.profile_id in ("matches", "not set", "mismatch", "error")


def test_save_round_trip(tmp_path, cmyk):
    out = tmp_path / "copy.icc"
    cmyk.save(out)
    assert ic.Profile(out).to_bytes() == cmyk.to_bytes()


def damaged_profiles():
    good = open(sample("sample_srgb.icc"), "rb").read()
    tag_beyond = bytearray(good)
    tag_beyond[128 + 4 + 4:128 + 4 + 8] = (0x7FFFFFF0).to_bytes(4, "big")  # first tag's offset
    huge_count = bytearray(good)
    huge_count[128:132] = (0xFFFFFFF).to_bytes(4, "big")
    return {
        "empty": b"",
        "garbage": b"not a profile at all" * 10,
        "truncated header": good[:100],
        "truncated tags": good[:200],
        "tag beyond the end": bytes(tag_beyond),
        "absurd tag count": bytes(huge_count),
    }


@pytest.mark.parametrize("case", sorted(damaged_profiles()))
def test_damaged_profiles_raise(case):
    with pytest.raises(ic.IccError, match=r"^<bytes>: \w+: .+"):
        ic.Profile(damaged_profiles()[case])


def test_a_damaged_tag_raises_where_it_is_used(srgb):
    # The tag table is read with the profile; a tag's own damage shows when
    # the tag is read: by tag(), a dump, or the lookups of a transform.
    data = bytearray(srgb.to_bytes())
    count = int.from_bytes(data[128:132], "big")
    for i in range(count):
        entry = 132 + 12 * i
        if data[entry:entry + 4] == b"rXYZ":
            data[entry + 8:entry + 12] = (4).to_bytes(4, "big")  # smaller than a tag header
    p = ic.Profile(bytes(data))
    with pytest.raises(ic.IccError, match="rXYZ|XYZ|too small"):
        p.tag("rXYZ")
    with pytest.raises(ic.IccError):
        ic.Transform(p, srgb)


def test_missing_file_and_wrong_types():
    with pytest.raises(FileNotFoundError):
        ic.Profile("/nonexistent/profile.icc")
    with pytest.raises(TypeError):
        ic.Profile(12)
    with pytest.raises(ic.IccError):
        ic.Profile(io.BytesIO(b"\0" * 64))

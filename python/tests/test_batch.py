"""Batches on a Dask LocalCluster of two worker processes on the loopback
address: twenty files, one of them damaged."""
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import program, sample
from icc_colour import batch

distributed = pytest.importorskip("distributed")


def make_images(folder, n=20, bad=7):
    rng = np.random.default_rng(3)
    paths = []
    for i in range(n):
        a = rng.integers(0, 256, (24 + i, 40, 3), dtype=np.uint8)
        path = folder / f"img{i:02d}.{'png' if i % 2 else 'tif'}"
        Image.fromarray(a, "RGB").save(path)
        paths.append(str(path))
    # One damaged file: a PNG cut short.
    data = open(paths[bad], "rb").read()
    with open(paths[bad], "wb") as f:
        f.write(data[:len(data) // 2])
    return paths


def alone(src, out):
    return subprocess.run([program("iccraster"), "--quiet", "-i", "r", "convert", "--output-profile",
                           sample("sample_cmyk.icc"), src, out], capture_output=True, text=True)


@pytest.fixture
def cluster():
    # Started and stopped inside the test, with a bound on each step.
    c = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                 dashboard_address=None, timeout=60)
    client = distributed.Client(c, timeout=60)
    yield client
    client.close(timeout=30)
    c.close(timeout=30)


def test_batch_on_a_local_cluster(tmp_path, cluster):
    program("iccraster")
    inputs = make_images(tmp_path)
    outdir = tmp_path / "out"
    result = batch.convert_files(inputs + inputs[:3], outdir, sample("sample_cmyk.icc"), intent="relative",
                                 format="tiff", client=cluster, iccraster=program("iccraster"), progress=False,
                                 timeout=120)
    # Each file once; the damaged one reported with the program's message.
    assert len(result.converted) == 19 and len(result.failed) == 1
    assert result.summary() == "19 converted, 1 failed"
    bad, message = result.failed[0]
    assert bad == inputs[7] and "img07" in message
    assert set(cluster.scheduler_info()["workers"]) and len(cluster.scheduler_info()["workers"]) == 2
    # Byte for byte what converting each file alone gives.
    for src in inputs:
        name = os.path.splitext(os.path.basename(src))[0] + ".tif"
        ref = tmp_path / ("ref_" + name)
        done = alone(src, str(ref))
        if src == inputs[7]:
            assert done.returncode == 1 and not (outdir / name).exists()
            assert done.stderr.strip() == message
            continue
        assert done.returncode == 0
        assert (outdir / name).read_bytes() == ref.read_bytes(), name


def test_command_line_with_a_scheduler_address(tmp_path, cluster):
    program("iccraster")
    inputs = make_images(tmp_path, 4, bad=1)
    outdir = tmp_path / "out"
    env = dict(os.environ, ICC_RASTER=program("iccraster"))
    done = subprocess.run([sys.executable, "-m", "icc_colour.batch", "--scheduler", cluster.scheduler.address,
                           "--output-profile", sample("sample_cmyk.icc"), "-i", "r", "-f", "tiff", "--no-progress",
                           "--timeout", "60",
                           *inputs, str(outdir)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 1, done.stderr
    assert done.stdout.strip() == "3 converted, 1 failed"
    assert done.stderr.startswith(f"icc_colour.batch: {inputs[1]}: iccraster: ")
    assert sorted(os.listdir(outdir)) == ["img00.tif", "img02.tif", "img03.tif"]


def test_refusals(tmp_path):
    with pytest.raises(ValueError, match="output_profile"):
        batch.convert_files(["a.png"], tmp_path)
    with pytest.raises(ValueError, match="would both be written"):
        batch.convert_files(["x/a.png", "y/a.png"], tmp_path, sample("sample_cmyk.icc"))
    with pytest.raises(ValueError, match="intent"):
        batch.convert_files(["a.png"], tmp_path, sample("sample_cmyk.icc"), intent="vivid")


@pytest.mark.parametrize("script,expected", [
    ("exec sleep 30", "iccraster did not finish within 1 seconds"),
    ("echo 'iccraster: bad luck' >&2; kill -SEGV $$", "iccraster: bad luck; iccraster was stopped by signal 11"),
])
def test_a_hung_or_crashing_program_costs_its_file_alone(tmp_path, cluster, script, expected):
    fake = tmp_path / "fake_iccraster"
    # Writes an empty output, but hangs or crashes on the file named slow.
    fake.write_text(f'#!/bin/sh\nfor last; do :; done\ncase "$*" in *slow*) {script};; esac\n: > "$last"\n')
    fake.chmod(0o755)
    inputs = []
    for name in ("a.png", "slow.png", "b.png"):
        (tmp_path / name).write_bytes(b"x")
        inputs.append(str(tmp_path / name))
    result = batch.convert_files(inputs, tmp_path / "out", sample("sample_cmyk.icc"), client=cluster,
                                 iccraster=str(fake), progress=False, timeout=1)
    assert result.summary() == "2 converted, 1 failed"
    assert result.failed == [(inputs[1], expected)]


def test_a_transform_maps_over_a_dask_array_on_the_cluster(cluster, tmp_path):
    # The transform travels to the workers pickled; each block converts
    # there to the same pixels as the whole array here.
    da = pytest.importorskip("dask.array")
    import icc_colour as ic
    t = ic.Transform(ic.Profile.srgb(), ic.Profile(sample("sample_cmyk.icc")), intent="relative", threads=1)
    a = np.random.default_rng(5).integers(0, 256, (256, 96, 3), dtype=np.uint8)
    blocks = da.from_array(a, chunks=(64, 96, 3))
    out = blocks.map_blocks(t.convert, chunks=(64, 96, 4), dtype=np.uint8)
    assert cluster.compute(out).result(timeout=60).tobytes() == t.convert(a).tobytes()


def test_a_process_pool_without_dask(tmp_path, monkeypatch):
    # Without Dask's distributed package the files go to a process pool of
    # this machine, with the same outputs.
    monkeypatch.setitem(sys.modules, "distributed", None)
    inputs = make_images(tmp_path, 4, bad=2)
    result = batch.convert_files(inputs, tmp_path / "out", sample("sample_cmyk.icc"), intent="relative",
                                 format="tiff", workers=2, iccraster=program("iccraster"), progress=False, timeout=60)
    assert result.summary() == "3 converted, 1 failed" and result.failed[0][0] == inputs[2]
    for src in (inputs[0], inputs[3]):
        name = os.path.splitext(os.path.basename(src))[0] + ".tif"
        assert alone(src, str(tmp_path / "ref.tif")).returncode == 0
        assert (tmp_path / "out" / name).read_bytes() == (tmp_path / "ref.tif").read_bytes()

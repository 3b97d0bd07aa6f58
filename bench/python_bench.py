#!/usr/bin/python3
"""icc_colour against the C++ engine and Pillow's ImageCms on the same pixels.

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_bench.py [--build BUILD] [--runs N] [--rounds N] [--size N]

BUILD is a build folder configured with -DICC_PYTHON=ON -DICC_BENCH=ON
(default build-py). A 2048 x 2048 photo-like uint8 RGB array (a smooth
scene with noise of a few levels) is converted from sRGB to CMYK and to
Adobe RGB (1998) (the corpus profiles of /usr/share/color/icc/ghostscript;
the sample profiles when they are absent), perceptual:
- icc_colour's Transform.convert on 1 thread and on all CPUs;
- the C++ engine (bench/python_bench_engine, the same pixels and threads,
  timed in its own process);
- Pillow's ImageCms.applyTransform (one thread) on the same pixels.
Every row prints the median of the runs (the median over --rounds rounds in
which the Python call and the engine take turns, each after as many
untimed conversions as it times); the ratios are icc_colour over the
engine (1.00 = as fast) and Pillow over icc_colour (above 1 = icc_colour is
faster). The outputs of icc_colour and the engine are compared byte for byte.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def profiles():
    g = "/usr/share/color/icc/ghostscript"
    s = os.path.join(ROOT, "samples")
    if all(os.path.exists(os.path.join(g, n)) for n in ("srgb.icc", "default_cmyk.icc", "a98.icc")):
        return os.path.join(g, "srgb.icc"), [("CMYK", os.path.join(g, "default_cmyk.icc")),
                                             ("a98", os.path.join(g, "a98.icc"))]
    print("note: corpus profiles absent; the sample profiles stand in (a98 -> sample gray)")
    return os.path.join(s, "sample_srgb.icc"), [("CMYK", os.path.join(s, "sample_cmyk.icc")),
                                                ("gray", os.path.join(s, "sample_gray.icc"))]


def scene(n):
    """A smooth photo-like scene with independent noise of up to 6 levels."""
    rng = np.random.default_rng(2048)
    y, x = np.mgrid[0:n, 0:n] / n
    base = np.stack([0.5 + 0.4 * np.sin(6.0 * x + 2.0 * y), 0.5 + 0.4 * np.cos(5.0 * y - 3.0 * x * y),
                     0.5 + 0.4 * np.sin(4.0 * (x + y) ** 2)], -1) * 255
    noise = rng.integers(-6, 7, base.shape)
    return np.clip(base + noise, 0, 255).astype(np.uint8)


def median(f, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-py"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import icc_colour as ic
    from PIL import Image, ImageCms

    engine = os.path.join(args.build, "bin", "python_bench_engine")
    if not os.access(engine, os.X_OK):
        sys.exit(f"{engine} is missing: configure {args.build} with -DICC_PYTHON=ON -DICC_BENCH=ON and build it")
    src_path, targets = profiles()
    n = args.size
    pixels = scene(n)
    all_cpus = ic.default_threads()
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               "unknown CPU")
    print(f"{cpu}, load average {os.getloadavg()[0]:.1f}")
    print(f"{n} x {n} uint8 RGB, perceptual, median of {args.runs} runs x {args.rounds} rounds; all CPUs = {all_cpus} threads")
    print(f"{'pair':<10} {'threads':>7} {'icc_colour':>11} {'C++ engine':>11} {'Pillow':>9} "
          f"{'py/C++':>7} {'Pillow/py':>9}  same bytes")
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "pixels.raw")
        pixels.tofile(raw)
        for name, dst_path in targets:
            src, dst = ic.Profile(src_path), ic.Profile(dst_path)
            t = ic.Transform(src, dst, intent="perceptual")
            out = np.empty((n, n, t.out_channels), np.uint8)
            pil_in = Image.fromarray(pixels, "RGB")
            mode = {1: "L", 3: "RGB", 4: "CMYK"}[t.out_channels]
            cms = ImageCms.buildTransform(src_path, dst_path, "RGB", mode, renderingIntent=0)
            ImageCms.applyTransform(pil_in, cms)  # the first call builds its tables
            pil = median(lambda: ImageCms.applyTransform(pil_in, cms), args.runs)
            for threads in (1, all_cpus):
                for _ in range(args.runs):  # set-up and settling, as the engine's side does
                    t.convert(pixels, out=out, threads=threads)
                env = dict(os.environ, PYTHON_BENCH_OUT=os.path.join(tmp, "engine.raw"))
                pys, cpps = [], []
                # The two take turns, round after round, so that a load on
                # the machine falls on both.
                for _ in range(args.rounds):
                    pys.append(median(lambda: t.convert(pixels, out=out, threads=threads), args.runs))
                    done = subprocess.run([engine, raw, str(n), str(n), "3", src_path, dst_path, "0", str(threads),
                                           str(args.runs)], capture_output=True, text=True, env=env, check=True)
                    cpps.append(float(done.stdout.split()[0]))
                py, cpp = sorted(pys)[len(pys) // 2], sorted(cpps)[len(cpps) // 2]
                same = np.fromfile(os.path.join(tmp, "engine.raw"), np.uint8).tobytes() == out.tobytes()
                print(f"{name:<10} {threads:>7} {py:>10.4f}s {cpp:>10.4f}s {pil:>8.4f}s {py / cpp:>7.2f} "
                      f"{pil / py:>9.2f}  {'yes' if same else 'NO'}")


if __name__ == "__main__":
    main()

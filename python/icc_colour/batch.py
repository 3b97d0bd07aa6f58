"""Converting many image files on a Dask cluster.

    from icc_colour.batch import convert_files
    result = convert_files(["a.png", "b.tif"], "out/", output_profile="cmyk.icc")
    print(result.summary())

or from the shell:

    python3 -m icc_colour.batch [--scheduler ADDRESS] --output-profile cmyk.icc a.png b.tif out/

Each file is converted by the program `iccraster convert` (found through
iccraster=, the ICC_RASTER environment variable, the programs beside the
package, or PATH), run with an argument list on a Dask worker: a file gives
byte for byte what converting it alone gives, a file that the program
refuses or that crashes it costs that file alone, and its message is the
program's. With a scheduler address the files go to that cluster's workers
(which must see the same paths); without one a LocalCluster of worker
processes on 127.0.0.1 is started for the run and stopped after it (or a
process pool when Dask's distributed package is missing).
"""

import argparse
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

__all__ = ["convert_files", "BatchResult", "find_iccraster", "main"]

_INTENT_LETTERS = {
    0: "p", 1: "r", 2: "s", 3: "a", 97: "P", 98: "S",
    "perceptual": "p", "relative": "r", "relative_colorimetric": "r", "saturation": "s",
    "absolute": "a", "absolute_colorimetric": "a", "absolute_perceptual": "P", "absolute_saturation": "S",
    "p": "p", "r": "r", "s": "s", "a": "a", "P": "P", "S": "S",
}

_EXTENSIONS = {"png": ".png", "tiff": ".tif", "jpeg": ".jpg", "ppm": ".ppm"}


def find_iccraster(path=None):
    """The iccraster program: path, else $ICC_RASTER, else the programs the
    package was built or installed with, else PATH. None when not found."""
    candidates = [path, os.environ.get("ICC_RASTER")]
    try:
        from ._paths import BIN_DIR
        candidates.append(os.path.join(BIN_DIR, "iccraster"))
    except ImportError:
        pass
    for c in candidates:
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    return shutil.which("iccraster")


@dataclass
class BatchResult:
    """What a batch did: the outputs written and the (input, message) of
    every file that failed."""
    converted: list = field(default_factory=list)
    failed: list = field(default_factory=list)

    @property
    def ok(self):
        return not self.failed

    def summary(self):
        return f"{len(self.converted)} converted, {len(self.failed)} failed"


def _convert_one(argv, threads, timeout=None):
    """Runs one conversion (on a worker): (returncode, standard error)."""
    env = dict(os.environ)
    if threads:
        env["ICC_THREADS"] = str(threads)
    if argv[0] is None:
        found = find_iccraster()
        if found is None:
            return 127, "iccraster: not found on this worker (set ICC_RASTER or PATH)"
        argv = [found] + list(argv[1:])
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, check=False, timeout=timeout)
    except subprocess.TimeoutExpired:
        return 124, f"iccraster did not finish within {timeout} seconds"
    except OSError as e:
        return 127, f"{argv[0]}: {e.strerror}"
    return done.returncode, done.stderr.decode("utf-8", "replace")


def _message(returncode, stderr):
    lines = [line for line in stderr.splitlines() if line.strip()]
    if returncode < 0:
        lines.append(f"iccraster was stopped by signal {-returncode}")
    return "; ".join(lines) if lines else f"iccraster exited with status {returncode}"


def _options(output_profile, input_profile, link, intent, bpc, format, quality, embed):
    opts = ["--quiet"]
    if link is not None:
        if output_profile is not None or input_profile is not None or bpc:
            raise ValueError("link= converts alone: no profiles or bpc with it")
        opts += ["--link", os.path.abspath(os.fspath(link))]
    else:
        if output_profile is None:
            raise ValueError("an output_profile (or link=) is needed")
        opts += ["--output-profile", os.path.abspath(os.fspath(output_profile))]
        if input_profile is not None:
            opts += ["--input-profile", os.path.abspath(os.fspath(input_profile))]
        key = int(intent) if not isinstance(intent, str) else intent
        if key not in _INTENT_LETTERS:
            raise ValueError(f"invalid intent {intent!r}")
        opts += ["-i", _INTENT_LETTERS[key]]
        if bpc:
            opts.append("--bpc")
    if format is not None:
        if format not in _EXTENSIONS:
            raise ValueError(f"invalid format {format!r} (png, tiff, jpeg or ppm)")
        opts += ["-f", format]
    if quality is not None:
        opts += ["--quality", str(int(quality))]
    if not embed:
        opts.append("--no-embed")
    return opts


def _outputs(inputs, outdir, format):
    """Each input once (in order) with its output path in outdir; two inputs
    of one name would write one file and are refused."""
    seen, pairs, names = set(), [], {}
    for name in inputs:
        path = os.path.abspath(os.fspath(name))
        if path in seen:
            continue
        seen.add(path)
        base = os.path.basename(path)
        if format is not None:
            base = os.path.splitext(base)[0] + _EXTENSIONS[format]
        out = os.path.join(outdir, base)
        if out in names:
            raise ValueError(f"{names[out]} and {path} would both be written to {out}")
        names[out] = path
        pairs.append((path, out))
    return pairs


def _progress_bar(total, enabled):
    if not enabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="file", file=sys.stderr)


def convert_files(inputs, outdir, output_profile=None, *, input_profile=None, link=None, intent="perceptual",
                  bpc=False, format=None, quality=None, embed=True, scheduler=None, client=None, workers=None,
                  threads=None, iccraster=None, progress=True, timeout=None):
    """Converts every input image into outdir (same file name; the extension
    of format= when it is given) with `iccraster convert`.

    scheduler: a Dask scheduler address ("tcp://host:8786"); client: a
    distributed.Client to use; neither: a LocalCluster of `workers` worker
    processes (default: up to 4) on 127.0.0.1 for this run. threads: the
    engine threads of each conversion (ICC_THREADS; default: the CPUs
    divided among the local workers, the workers' own setting on a cluster).
    timeout: seconds one file may take (it fails after them). Returns a BatchResult; a failed file does not stop the others.
    """
    opts = _options(output_profile, input_profile, link, intent, bpc, format, quality, embed)
    outdir = os.path.abspath(os.fspath(outdir))
    os.makedirs(outdir, exist_ok=True)
    pairs = _outputs(inputs, outdir, format)
    remote = scheduler is not None or client is not None
    program = find_iccraster(iccraster)
    if program is None and not remote:
        raise FileNotFoundError("iccraster not found (give iccraster=, set ICC_RASTER or put it on PATH)")
    argvs = [[program] + opts + ["convert", src, out] for src, out in pairs]
    result = BatchResult()
    if not pairs:
        return result

    try:
        import distributed
    except ImportError:
        distributed = None

    bar = _progress_bar(len(pairs), progress)
    try:
        if distributed is None and not remote:
            from concurrent.futures import ProcessPoolExecutor, as_completed
            n = workers or min(4, os.cpu_count() or 1)
            per = threads or max(1, (os.cpu_count() or 1) // n)
            with ProcessPoolExecutor(n) as pool:
                futures = {pool.submit(_convert_one, a, per, timeout): i for i, a in enumerate(argvs)}
                outcome = {}
                for f in as_completed(futures):
                    outcome[futures[f]] = f.result()
                    if bar is not None:
                        bar.update(1)
        else:
            outcome = _run_dask(distributed, argvs, scheduler, client, workers, threads, timeout, bar)
    finally:
        if bar is not None:
            bar.close()
    for i, (src, out) in enumerate(pairs):
        rc, err = outcome[i]
        if rc == 0:
            result.converted.append(out)
        else:
            result.failed.append((src, _message(rc, err)))
    return result


def _run_dask(distributed, argvs, scheduler, client, workers, threads, timeout, bar):
    cluster = None
    own_client = client is None
    if client is None:
        if scheduler is not None:
            client = distributed.Client(scheduler)
        else:
            n = workers or min(4, os.cpu_count() or 1)
            cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address=None)
            client = distributed.Client(cluster)
            if threads is None:
                threads = max(1, (os.cpu_count() or 1) // n)
    try:
        futures = client.map(_convert_one, argvs, [threads] * len(argvs), [timeout] * len(argvs), pure=False)
        index = {f.key: i for i, f in enumerate(futures)}
        outcome = {}
        for f in distributed.as_completed(futures):
            i = index[f.key]
            try:
                outcome[i] = f.result()
            except Exception as e:  # the worker running it died
                outcome[i] = (1, f"the worker failed: {e}")
            if bar is not None:
                bar.update(1)
        return outcome
    finally:
        if own_client:
            client.close()
        if cluster is not None:
            cluster.close()


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="python3 -m icc_colour.batch",
        description="Convert image files into OUTDIR with iccraster convert, on a Dask cluster.")
    ap.add_argument("files", nargs="+", metavar="INPUTS... OUTDIR", help="images to convert, then the output folder")
    ap.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler (default: a local cluster)")
    ap.add_argument("--workers", type=int, help="worker processes of the local cluster (default: up to 4)")
    ap.add_argument("--threads", type=int, help="engine threads of each conversion")
    ap.add_argument("--output-profile", metavar="FILE")
    ap.add_argument("--input-profile", metavar="FILE")
    ap.add_argument("--link", metavar="FILE")
    ap.add_argument("-i", "--intent", default="p", help="p, r, s, a, P or S (default p)")
    ap.add_argument("--bpc", action="store_true", help="black point compensation")
    ap.add_argument("-f", "--format", choices=sorted(_EXTENSIONS), help="output format (default: the input's)")
    ap.add_argument("--quality", type=int, help="JPEG quality")
    ap.add_argument("--no-embed", action="store_true", help="leave the output profile out")
    ap.add_argument("--iccraster", metavar="PATH", help="the iccraster program")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    ap.add_argument("--timeout", type=float, help="seconds one file may take")
    args = ap.parse_args(argv)
    if len(args.files) < 2:
        ap.error("at least one input and the output folder are needed")
    *inputs, outdir = args.files
    try:
        result = convert_files(inputs, outdir, args.output_profile, input_profile=args.input_profile,
                               link=args.link, intent=args.intent, bpc=args.bpc, format=args.format,
                               quality=args.quality, embed=not args.no_embed, scheduler=args.scheduler,
                               workers=args.workers, threads=args.threads, iccraster=args.iccraster,
                               progress=not args.no_progress, timeout=args.timeout)
    except (ValueError, FileNotFoundError, OSError) as e:
        print(f"icc_colour.batch: {e}", file=sys.stderr)
        return 2
    for src, message in result.failed:
        print(f"icc_colour.batch: {src}: {message}", file=sys.stderr)
    print(result.summary())
    return 0 if result.ok else 1


if __name__ == "__main__":
    sys.exit(main())

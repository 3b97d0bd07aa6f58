#!/usr/bin/env bash
# The benchmark of the transform engine and of whole converter runs.
#
# Builds the Release benchmark programs (ICC_BENCH=ON in build-bench/),
# makes the 2048 x 2048 photo-like rasters (a smooth scene and the same scene
# with sensor noise, RGB and CMYK), then for the profile pairs
# srgb -> default_cmyk, srgb -> a98 and default_cmyk -> srgb (relative
# colorimetric, the ghostscript profiles):
#   1. engine_bench: buffers in memory through the reference loop, the
#      engine on 1, 2, 4, 8 threads and on all CPUs, a device link of the pair when
#      icclink exists, and Little CMS 2's optimised and precise transforms
#      when the program was built with it;
#   2. whole runs of the converter, taking turns, medians of RUNS runs: the
#      reference loop, iccconv on all CPUs, pinned to one CPU (taskset -c 0),
#      with ICC_THREADS=1, and a whole run through Little CMS 2; every
#      iccconv run must write the reference's raster and text;
#   3. the peak memory of an 8192 x 8192 run against the 2048 x 2048 one.
# Times are medians, ratios are against the reference loop of the same run.
#
#   bench/conv_bench.sh [--runs N] [--no-engine] [--no-whole] [--no-large]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
runs=5
engine=1
whole=1
large=1
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --no-engine) engine=0; shift ;;
        --no-whole) whole=0; shift ;;
        --no-large) large=0; shift ;;
        *) echo "usage: $0 [--runs N] [--no-engine] [--no-whole] [--no-large]" >&2; exit 2 ;;
    esac
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DICC_TESTS=OFF -DICC_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target iccconv iccconv_bench make_bench_raster engine_bench >/dev/null
# The device-link maker, where the tree has it.
cmake --build "$build" -j8 --target icclink >/dev/null 2>&1 || true
bin=$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gs=/usr/share/color/icc/ghostscript
for f in srgb default_cmyk a98; do
    [ -f "$gs/$f.icc" ] || { echo "missing profile $gs/$f.icc (Debian package libgs-common)" >&2; exit 1; }
done
pairs=("srgb default_cmyk" "srgb a98" "default_cmyk srgb")

echo "machine: $(nproc) CPUs usable, $(grep -c ^processor /proc/cpuinfo) present; ICC_THREADS=${ICC_THREADS:-(unset)}"
for scene in smooth noisy; do
    "$bin/make_bench_raster" "$scene" rgb 2048 2048 "$work/$scene.rgb"
    "$bin/make_bench_raster" "$scene" cmyk 2048 2048 "$work/$scene.cmyk"
    echo "$scene RGB raster:  $("$bin/make_bench_raster" colours "$work/$scene.rgb")"
    echo "$scene CMYK raster: $("$bin/make_bench_raster" colours "$work/$scene.cmyk")"
done

# Device links of the pairs (relative colorimetric, default grid), when
# icclink exists.
linkopt=()
if [ -x "$bin/icclink" ]; then
    mkdir -p "$work/links"
    for pair in "${pairs[@]}"; do
        read -r s d <<<"$pair"
        if ! "$bin/icclink" -i r "$gs/$s.icc" "$gs/$d.icc" "$work/links/${s}_$d.icc" >"$work/link.log" 2>&1; then
            echo "icclink $s -> $d failed, no link for this pair: $(head -n 3 "$work/link.log")"
            rm -f "$work/links/${s}_$d.icc"
        fi
    done
    linkopt=(--links "$work/links")
else
    echo "(no icclink in $bin: the device-link rows are left out)"
fi

if [ "$engine" = 1 ]; then
    echo
    echo "== buffers in memory: $bin/engine_bench --runs $runs --sweep ${linkopt[*]}"
    "$bin/engine_bench" --runs "$runs" --sweep "${linkopt[@]}"
fi

# One timed run: sets t (seconds) and m (peak KiB); the program's text goes
# to $work/text.
timed() {
    if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/text" 2>"$work/err"; then
        echo "failed: $* ($(head -n 3 "$work/err"))" >&2
        exit 1
    fi
    read -r t m <"$work/time"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

peer=0
if "$bin/engine_bench" peer-run 2>/dev/null; [ $? -eq 2 ]; then peer=1; fi

# The runs of one pair and raster, taking turns; a run is a label and a
# command line (words separated by '|').
whole_runs() {  # title in.raster in.icc out.icc
    local title=$1 in=$2 inp=$3 outp=$4
    local labels=("reference loop" "iccconv, all CPUs" "iccconv, taskset -c 0" "iccconv, ICC_THREADS=1")
    local cmds=("$bin/iccconv_bench|--reference" "$bin/iccconv" "taskset|-c|0|$bin/iccconv" "env|ICC_THREADS=1|$bin/iccconv")
    if [ "$peer" = 1 ]; then
        labels+=("Little CMS optimised" "Little CMS precise")
        cmds+=("$bin/engine_bench|peer-run" "$bin/engine_bench|peer-run|--precise")
    fi
    local n=${#labels[@]} i j k argv
    declare -A times mem
    for ((i = 0; i < runs; i++)); do
        for ((k = 0; k < n; k++)); do
            j=$(((i + k) % n))
            IFS='|' read -r -a argv <<<"${cmds[$j]}"
            timed "${argv[@]}" "$in" "$inp" "$work/out.$j" "$outp" r r
            times[$j]+="$t "
            mem[$j]=$m
            if [ "$j" -lt 4 ]; then tail -n +2 "$work/text" >"$work/text.$j"; fi
        done
        for ((j = 1; j < 4; j++)); do
            cmp -s "$work/out.$j" "$work/out.0" || { echo "$title: ${labels[$j]} wrote another raster" >&2; exit 1; }
            cmp -s "$work/text.$j" "$work/text.0" || { echo "$title: ${labels[$j]} printed other text" >&2; exit 1; }
        done
    done
    echo
    echo "$title"
    printf '  %-24s %9s %9s %11s %10s\n' run "median s" speed-up "x LCMS opt" "peak MiB"
    local base peerfast=0
    base=$(tr ' ' '\n' <<<"${times[0]}" | grep . | median)
    [ "$peer" = 1 ] && peerfast=$(tr ' ' '\n' <<<"${times[4]}" | grep . | median)
    for ((k = 0; k < n; k++)); do
        t=$(tr ' ' '\n' <<<"${times[$k]}" | grep . | median)
        awk -v l="${labels[$k]}" -v t="$t" -v b="$base" -v p="$peerfast" -v m="${mem[$k]}" 'BEGIN {
            printf "  %-24s %9.3f %8.2fx %11s %10.1f\n", l, t, (t > 0 ? b / t : 0),
                   (p > 0 ? sprintf("%.2f", t / p) : "-"), m / 1024 }'
    done
}

if [ "$whole" = 1 ]; then
    echo
    echo "== whole runs (median of $runs, iccconv output compared with the reference loop's)"
    for pair in "${pairs[@]}"; do
        read -r s d <<<"$pair"
        ext=rgb
        [ "$s" = default_cmyk ] && ext=cmyk
        for scene in smooth noisy; do
            whole_runs "$s -> $d, $scene raster" "$work/$scene.$ext" "$gs/$s.icc" "$gs/$d.icc"
        done
    done
fi

if [ "$large" = 1 ]; then
    echo
    echo "== peak memory against the raster's size (srgb -> default_cmyk, noisy, iccconv on all CPUs)"
    for size in 2048 8192; do
        "$bin/make_bench_raster" noisy rgb "$size" "$size" "$work/large.rgb"
        timed "$bin/iccconv" "$work/large.rgb" "$gs/srgb.icc" "$work/large.out" "$gs/default_cmyk.icc" r r
        awk -v s="$size" -v t="$t" -v m="$m" 'BEGIN { printf "  %5d x %-5d %8.2f s  peak %7.1f MiB\n", s, s, t, m / 1024 }'
    done
    rm -f "$work/large.rgb" "$work/large.out"
fi

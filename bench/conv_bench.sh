#!/usr/bin/env bash
# Whole runs of the converter, straightforward row loop against the fast one.
# Builds the Release programs, makes photo-like rasters, times each run
# alternately (median of RUNS runs, default 5), checks that both loops wrote
# the same raster and printed the same text, and reports the ratio and the
# peak memory. Then the peak memory of an 8192 x 8192 run, which must not
# grow with the raster's size.
#   bench/conv_bench.sh [--threads N] [--runs N] [--no-large]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
runs=5
fastopts=()
large=1
while [ $# -gt 0 ]; do
    case $1 in
        --threads) fastopts+=(--threads "$2"); shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --no-large) large=0; shift ;;
        *) echo "usage: $0 [--threads N] [--runs N] [--no-large]" >&2; exit 2 ;;
    esac
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DICC_TESTS=OFF >/dev/null
cmake --build "$build" --target iccconv iccconv_bench >/dev/null
bench=$build/bin/iccconv_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

samples=$root/samples
gs=/usr/share/color/icc/ghostscript
for f in "$samples/sample_srgb.icc" "$samples/sample_cmyk.icc" "$gs/a98.icc"; do
    [ -f "$f" ] || { echo "missing profile $f" >&2; exit 1; }
done
"$bench" make-rgb 2048 2048 "$work/photo.bitmap"
"$bench" make-cmyk 2048 2048 "$work/photo.cmyk"
echo "cores: $(nproc)   fast loop options: ${fastopts[*]:-(defaults)}"
echo "rgb raster:  $("$bench" colours "$work/photo.bitmap")"
echo "cmyk raster: $("$bench" colours "$work/photo.cmyk")"

# One timed run: prints "seconds peak_kb".
timed() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/text" && cat "$work/time"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

compare() {  # name in.raster in.icc out.icc
    local name=$1 in=$2 inp=$3 outp=$4 ref=() fast=() refmem=0 fastmem=0
    for ((i = 0; i < runs; i++)); do
        read -r t m < <(timed "$bench" run --reference "$in" "$inp" "$work/out" "$outp" r r)
        ref+=("$t"); refmem=$m
        cp "$work/out" "$work/out.ref"; cp "$work/text" "$work/text.ref"
        read -r t m < <(timed "$bench" run "${fastopts[@]}" "$in" "$inp" "$work/out" "$outp" r r)
        fast+=("$t"); fastmem=$m
        cmp -s "$work/out" "$work/out.ref" || { echo "$name: rasters differ" >&2; exit 1; }
        cmp -s "$work/text" "$work/text.ref" || { echo "$name: printed text differs" >&2; exit 1; }
    done
    local mr mf
    mr=$(printf '%s\n' "${ref[@]}" | median)
    mf=$(printf '%s\n' "${fast[@]}" | median)
    awk -v n="$name" -v r="$mr" -v f="$mf" -v rm="$refmem" -v fm="$fastmem" 'BEGIN {
        printf "%-34s reference %6.2f s  fast %6.2f s  ratio %5.2fx  peak %6.1f / %6.1f MiB\n",
               n, r, f, (f > 0 ? r / f : 0), rm / 1024, fm / 1024 }'
}

compare "RGB photo -> sample CMYK" "$work/photo.bitmap" "$samples/sample_srgb.icc" "$samples/sample_cmyk.icc"
compare "RGB photo -> a98" "$work/photo.bitmap" "$samples/sample_srgb.icc" "$gs/a98.icc"
compare "CMYK photo -> sample sRGB" "$work/photo.cmyk" "$samples/sample_cmyk.icc" "$samples/sample_srgb.icc"

if [ "$large" = 1 ]; then
    "$bench" make-rgb 8192 8192 "$work/large.bitmap"
    read -r t m < <(timed "$bench" run "${fastopts[@]}" "$work/large.bitmap" "$samples/sample_srgb.icc" "$work/out" \
        "$samples/sample_cmyk.icc" r r)
    awk -v t="$t" -v m="$m" 'BEGIN { printf "8192 x 8192 RGB -> sample CMYK, fast: %.2f s, peak %.1f MiB\n", t, m / 1024 }'
fi

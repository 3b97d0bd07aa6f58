#!/usr/bin/env bash
# The benchmark of whole image conversions: iccraster convert against the
# peer converters (tificc and jpgicc of liblcms2-utils, ImageMagick's
# convert), on photographs made here (the photo-like scene with sensor
# noise, 24 megapixels by default, sRGB embedded), relative colorimetric
# through the ghostscript profiles:
#   TIFF 8-bit sRGB -> a98, TIFF 8-bit sRGB -> CMYK, TIFF 16-bit sRGB -> a98,
#   JPEG -> JPEG (quality 90), PNG -> PNG, and 50 JPEGs of 6 megapixels into
#   a folder (iccraster -o DIR; the peers through xargs -P with one process
#   per CPU);
# whole processes, taking turns, medians of RUNS runs of the wall time and
# of the peak resident memory (/usr/bin/time). Ratios are against the
# fastest peer of the same run (below 1 is faster). Last, a 1 GB 16-bit
# scan (15000 x 12000) through iccraster and tificc, once each.
#
#   bench/image_bench.sh [--runs N] [--size WxH] [--no-scan] [--no-many]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
runs=5
size=6000x4000
scan=1
many=1
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --no-scan) scan=0; shift ;;
        --no-many) many=0; shift ;;
        *) echo "usage: $0 [--runs N] [--size WxH] [--no-scan] [--no-many]" >&2; exit 2 ;;
    esac
done
w=${size%x*}
h=${size#*x}
for tool in /usr/bin/tificc /usr/bin/jpgicc /usr/bin/convert /usr/bin/time; do
    [ -x "$tool" ] || { echo "missing $tool (Debian packages liblcms2-utils, imagemagick, time)" >&2; exit 1; }
done
gs=/usr/share/color/icc/ghostscript
for f in srgb a98 default_cmyk; do
    [ -f "$gs/$f.icc" ] || { echo "missing profile $gs/$f.icc (Debian package libgs-common)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DICC_TESTS=OFF -DICC_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target iccraster make_bench_image >/dev/null
bin=$build/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/image_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
im=/usr/bin/convert
srgb=$gs/srgb.icc a98=$gs/a98.icc cmyk=$gs/default_cmyk.icc

echo "machine: $(nproc) CPUs usable; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "images: ${w} x ${h} ($((w * h / 1000000)) MP), the scene with noise, sRGB embedded; $runs runs each"
"$bin/make_bench_image" tiff8 "$w" "$h" "$work/in8.tif" "$srgb"
"$bin/make_bench_image" tiff16 "$w" "$h" "$work/in16.tif" "$srgb"
"$bin/make_bench_image" jpeg "$w" "$h" "$work/in.jpg" "$srgb"
"$bin/make_bench_image" png "$w" "$h" "$work/in.png" "$srgb"

# One timed run: "seconds peak_KiB" of the command.
timed() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
        echo "failed: $*" >&2
        cat "$work/err" >&2
        exit 1
    }
    cat "$work/time"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# bench CASE NAME1 'CMD1' NAME2 'CMD2' ...: the commands take turns, RUNS
# times; prints each one's median time and memory and its ratio to the
# fastest peer (every command but the first, which is iccraster).
bench() {
    local label=$1
    shift
    local names=() cmds=()
    while [ $# -gt 0 ]; do
        names+=("$1")
        cmds+=("$2")
        shift 2
    done
    local i r
    for ((i = 0; i < ${#cmds[@]}; i++)); do : >"$work/t$i"; done
    for ((r = 0; r < runs; r++)); do
        for ((i = 0; i < ${#cmds[@]}; i++)); do
            rm -rf "$work/out" && mkdir "$work/out"
            timed bash -c "${cmds[$i]}" >>"$work/t$i"
        done
    done
    local best=""
    local t=() m=()
    for ((i = 0; i < ${#cmds[@]}; i++)); do
        t[$i]=$(cut -d' ' -f1 "$work/t$i" | median)
        m[$i]=$(cut -d' ' -f2 "$work/t$i" | median)
        if [ "$i" -gt 0 ] && { [ -z "$best" ] || awk -v a="${t[$i]}" -v b="$best" 'BEGIN {exit !(a < b)}'; }; then
            best=${t[$i]}
        fi
    done
    for ((i = 0; i < ${#cmds[@]}; i++)); do
        printf '%-30s %-10s %7.2f s %7.1f MB  %5.2f x fastest peer\n' "$label" "${names[$i]}" "${t[$i]}" \
            "$(awk -v k="${m[$i]}" 'BEGIN {print k / 1024}')" "$(awk -v a="${t[$i]}" -v b="$best" 'BEGIN {print a / b}')"
    done
}

ours="$bin/iccraster convert --quiet -i r"
echo
printf '%-30s %-10s %9s %10s  %s\n' case program time "peak mem" ratio
bench "TIFF 8-bit sRGB -> a98" \
    iccraster "$ours --output-profile $a98 $work/in8.tif $work/out/o.tif" \
    tificc "/usr/bin/tificc -t1 -i$srgb -o$a98 -e $work/in8.tif $work/out/o.tif" \
    convert "$im $work/in8.tif -intent Relative -profile $a98 $work/out/o.tif"
bench "TIFF 8-bit sRGB -> CMYK" \
    iccraster "$ours --output-profile $cmyk $work/in8.tif $work/out/o.tif" \
    tificc "/usr/bin/tificc -t1 -i$srgb -o$cmyk -e $work/in8.tif $work/out/o.tif" \
    convert "$im $work/in8.tif -intent Relative -profile $cmyk $work/out/o.tif"
bench "TIFF 16-bit sRGB -> a98" \
    iccraster "$ours --output-profile $a98 $work/in16.tif $work/out/o.tif" \
    tificc "/usr/bin/tificc -t1 -i$srgb -o$a98 -e $work/in16.tif $work/out/o.tif" \
    convert "$im $work/in16.tif -intent Relative -profile $a98 $work/out/o.tif"
bench "JPEG -> JPEG (q 90)" \
    iccraster "$ours --quality 90 --output-profile $a98 $work/in.jpg $work/out/o.jpg" \
    jpgicc "/usr/bin/jpgicc -t1 -q90 -i$srgb -o$a98 -e $work/in.jpg $work/out/o.jpg" \
    convert "$im $work/in.jpg -intent Relative -quality 90 -profile $a98 $work/out/o.jpg"
bench "PNG -> PNG" \
    iccraster "$ours --output-profile $a98 $work/in.png $work/out/o.png" \
    convert "$im $work/in.png -intent Relative -profile $a98 $work/out/o.png"

if [ "$many" = 1 ]; then
    mkdir -p "$work/many"
    "$bin/make_bench_image" jpeg 3000 2000 "$work/many/p00.jpg" "$srgb"
    for i in $(seq 1 49); do cp "$work/many/p00.jpg" "$work/many/p$(printf %02d "$i").jpg"; done
    cpus=$(nproc)
    bench "50 JPEGs (6 MP) to a folder" \
        iccraster "$ours --quality 90 --output-profile $a98 -o $work/out $work/many/*.jpg" \
        jpgicc "ls $work/many/*.jpg | xargs -P$cpus -I{} sh -c '/usr/bin/jpgicc -t1 -q90 -i$srgb -o$a98 -e {} $work/out/\$(basename {})'" \
        convert "ls $work/many/*.jpg | xargs -P$cpus -I{} sh -c '$im {} -intent Relative -quality 90 -profile $a98 $work/out/\$(basename {})'"
fi

if [ "$scan" = 1 ]; then
    echo
    "$bin/make_bench_image" tiff16 15000 12000 "$work/scan.tif" "$srgb"
    echo "1 GB scan: 15000 x 12000 16-bit RGB TIFF ($(($(stat -c %s "$work/scan.tif") / 1000000)) MB), sRGB -> a98, one run each"
    for tool in iccraster tificc; do
        if [ "$tool" = iccraster ]; then
            r=$(timed $ours --output-profile "$a98" "$work/scan.tif" "$work/scan-out.tif")
        else
            r=$(timed /usr/bin/tificc -t1 -i"$srgb" -o"$a98" -e "$work/scan.tif" "$work/scan-out.tif")
        fi
        printf '%-30s %-10s %7.2f s %7.1f MB\n' "1 GB 16-bit scan -> a98" "$tool" "${r% *}" \
            "$(awk -v k="${r#* }" 'BEGIN {print k / 1024}')"
        rm -f "$work/scan-out.tif"
    done
fi

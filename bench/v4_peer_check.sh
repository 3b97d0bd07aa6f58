#!/bin/sh
# Compares icceval with the peer's transicc (Little CMS 2, a yardstick) on
# the conversions that version 4 profiles and their black points decide:
# a version 2 CMYK profile into ghostscript's version 4 ps_cmyk.icc
# (perceptual tables only; the black point step of mixed versions) and sRGB
# into it with the relative intent (its perceptual table stands in).
# Prints the mean and largest difference per case in percent of range.
#   bench/v4_peer_check.sh [BIN_DIR]   (default build/bin)
set -eu
BIN=${1:-build/bin}
G=/usr/share/color/icc/ghostscript
command -v transicc >/dev/null || { echo "transicc (liblcms2-utils) is not installed"; exit 0; }
[ -f $G/ps_cmyk.icc ] || { echo "$G/ps_cmyk.icc is not installed"; exit 0; }
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
python3 - "$T" <<'PY'
import itertools, sys
t = sys.argv[1]
steps = [0, 10, 25, 50, 75, 90, 100]
with open(t + "/cmyk", "w") as f:
    for c, m, y, k in itertools.product(steps, repeat=4):
        f.write("%d %d %d %d\n" % (c, m, y, k))
with open(t + "/rgb", "w") as f:
    for r, g, b in itertools.product([0, 13, 26, 51, 89, 128, 166, 204, 230, 255], repeat=3):
        f.write("%d %d %d\n" % (r, g, b))
PY
run() {  # name input src dst peer-intent scale icceval-args...
    # The peer takes RGB as 0-255 and CMYK as 0-100; icceval's -r scales
    # both sides, so its output is brought to 0-100.
    name=$1 in=$2 src=$3 dst=$4 ti=$5 scale=$6
    shift 6
    transicc -i "$src" -o "$dst" -t "$ti" -n < "$T/$in" 2>/dev/null | grep -v -e LittleCMS -e Copyright > "$T/peer"
    "$BIN/icceval" -r "$scale" "$@" "$src" "$dst" < "$T/$in" | sed 's/.*-> //; s/ (.*//' > "$T/ours"
    python3 - "$T/peer" "$T/ours" "$name" "$scale" <<'PY'
import sys
f = 100.0 / float(sys.argv[4])
a = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
b = [[f * float(v) for v in l.split()] for l in open(sys.argv[2]) if l.strip()]
d = [abs(x - y) for p, q in zip(a, b) for x, y in zip(p, q)]
print("%-50s %5d colours  mean %.3f  max %.3f (%% of range)" % (sys.argv[3], len(a), sum(d) / len(d), max(d)))
PY
}
S=$(dirname "$0")/../samples/sample_srgb.icc
run "default_cmyk -> ps_cmyk perceptual" cmyk $G/default_cmyk.icc $G/ps_cmyk.icc 0 100 -i p
run "default_cmyk -> ps_cmyk perceptual, --no-bpc" cmyk $G/default_cmyk.icc $G/ps_cmyk.icc 0 100 -i p --no-bpc
run "srgb (v4) -> ps_cmyk relative" rgb $G/srgb.icc $G/ps_cmyk.icc 1 255 -i r
run "sample_srgb (v2) -> ps_cmyk perceptual" rgb "$S" $G/ps_cmyk.icc 0 255 -i p
run "sample_srgb (v2) -> ps_cmyk perceptual, --no-bpc" rgb "$S" $G/ps_cmyk.icc 0 255 -i p --no-bpc
run "sample_srgb (v2) -> ps_cmyk relative" rgb "$S" $G/ps_cmyk.icc 1 255 -i r
run "sample_srgb (v2) -> ps_cmyk relative, --no-bpc" rgb "$S" $G/ps_cmyk.icc 1 255 -i r --no-bpc

# A version 4 device link made by the peer: its profile sequence holds
# 'mluc' descriptions; iccshow reads every tag of it and checks its ID.
if command -v linkicc >/dev/null; then
    linkicc -r4.3 -o "$T/link4.icc" $G/srgb.icc $G/default_cmyk.icc >/dev/null 2>&1
    if "$BIN/iccshow" -v 3 --check "$T/link4.icc" > "$T/show" 2>&1; then
        echo "peer version 4 link: iccshow -v 3 --check reads every tag, its profile sequence included; $(grep 'profile ID' "$T/show")"
    else
        echo "peer version 4 link: iccshow failed:"
        grep -e "Unable to read" -e "cannot be read" -e Check "$T/show"
    fi
fi

# The same link stored by the peer as version 2 ('mft2') and as version 4
# ('mAB '): one interpolation rule gives the same colours from both.
if command -v linkicc >/dev/null; then
    linkicc -r2.1 -n9 -o "$T/link2_9.icc" $G/srgb.icc $G/default_cmyk.icc >/dev/null 2>&1
    linkicc -r4.3 -n9 -o "$T/link4_9.icc" $G/srgb.icc $G/default_cmyk.icc >/dev/null 2>&1
    "$BIN/icceval" -r 255 --link "$T/link2_9.icc" < "$T/rgb" | sed 's/.*-> //; s/ (.*//' > "$T/v2"
    "$BIN/icceval" -r 255 --link "$T/link4_9.icc" < "$T/rgb" | sed 's/.*-> //; s/ (.*//' > "$T/v4"
    python3 - "$T/v2" "$T/v4" <<'PY'
import sys
a = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
b = [list(map(float, l.split())) for l in open(sys.argv[2]) if l.strip()]
d = [abs(x - y) * 100 / 255 for p, q in zip(a, b) for x, y in zip(p, q)]
print("peer link at 9 points, version 2 against version 4: %d colours, mean %.4f, max %.4f (%% of range)"
      % (len(a), sum(d) / len(d), max(d)))
PY
fi

#!/bin/sh
# Locates the bundled example event and prints the answer beside the truth.
# Called by `make example` with BUILD (the build tree holding holvec) and
# PYTHON (an interpreter that has numpy and matplotlib, or empty).
#
# The program reads its switches as substrings of its whole command line,
# its own path included, so it runs from a results folder inside the build
# tree and is called as ../holvec with plain file names: no word on its
# command line holds a hyphen followed by a letter except the keys given.
set -eu

BUILD=${BUILD:-build/release}
PYTHON=${PYTHON:-}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
OUT="$BUILD/example"

if [ ! -x "$BUILD/holvec" ]; then
    echo "run_example: $BUILD/holvec is not built; run make first" >&2
    exit 1
fi
mkdir -p "$OUT"
cp "$HERE/example.rcp" "$HERE/example.dat" "$HERE/example.vel" "$HERE/example_truth.txt" "$OUT/"
cd "$OUT"
rm -f example.log example.res example.out example.ext

# Settings and file names are in the parameter file; see its comments.
status=0
../holvec -Pexample.rcp || status=$?
if [ "$status" -ne 0 ] || [ ! -s example.log ]; then
    echo "run_example: holvec stopped with status $status before writing example.log" >&2
    exit 1
fi

# Value of a tagged log line: the last word of the line whose first word is
# the tag (empty when the log has no such line).
tag() { awk -v t="#$1" '$1 == t { print $NF; exit }' example.log; }
truth() { awk -v k="$1" '$1 == k { print $2; exit }' example_truth.txt; }

XM=$(tag C8) YM=$(tag Ca) ZM=$(tag Cc) TM=$(tag Ce)
XA=$(tag C9) YA=$(tag Cb) ZA=$(tag Cd) TA=$(tag Cf)
EX=$(tag E1) EY=$(tag E2) EZ=$(tag E3)
RM=$(tag C2)
# The refined answer (tags #Q..), written when the refinement is on.
QXM=$(tag Q8) QYM=$(tag Qa) QZM=$(tag Qc) QTM=$(tag Qe)
QXA=$(tag Q9) QYA=$(tag Qb) QZA=$(tag Qd) QTA=$(tag Qf)
QEX=$(tag Qg) QEY=$(tag Qh) QEZ=$(tag Qi) QRM=$(tag Q5)
XT=$(truth X) YT=$(truth Y) ZT=$(truth Z) TT=$(truth T0) SG=$(truth SIGMA)

echo
if [ -n "$QXM" ]; then
    echo "Example event located on the grid nodes (log tags #C8-#Cf, #E1-#E3) and refined"
    echo "between them (#Q8-#Qf, #Qg-#Qi):"
else
    echo "Example event located (log tags #C8-#Cf, standard deviations #E1-#E3):"
fi
awk -v xm="$XM" -v ym="$YM" -v zm="$ZM" -v tm="$TM" \
    -v xa="$XA" -v ya="$YA" -v za="$ZA" -v ta="$TA" \
    -v ex="$EX" -v ey="$EY" -v ez="$EZ" -v rm="$RM" \
    -v qxm="$QXM" -v qym="$QYM" -v qzm="$QZM" -v qtm="$QTM" \
    -v qxa="$QXA" -v qya="$QYA" -v qza="$QZA" -v qta="$QTA" \
    -v qex="$QEX" -v qey="$QEY" -v qez="$QEZ" -v qrm="$QRM" \
    -v xt="$XT" -v yt="$YT" -v zt="$ZT" -v tt="$TT" -v sg="$SG" 'BEGIN {
    q = qxm != ""
    if (q) {
        printf "          %10s %10s %10s  %10s %10s %10s  %10s\n", "node ml", "node avg", "st.dev.", \
               "refined ml", "ref. avg", "st.dev.", "true"
        printf "  X [km]  %10.3f %10.3f %10.3f  %10.3f %10.3f %10.3f  %10.3f\n", xm, xa, ex, qxm, qxa, qex, xt
        printf "  Y [km]  %10.3f %10.3f %10.3f  %10.3f %10.3f %10.3f  %10.3f\n", ym, ya, ey, qym, qya, qey, yt
        printf "  Z [km]  %10.3f %10.3f %10.3f  %10.3f %10.3f %10.3f  %10.3f\n", zm, za, ez, qzm, qza, qez, zt
        printf "  T0 [s]  %10.3f %10.3f %10s  %10.3f %10.3f %10s  %10.3f\n", tm, ta, "", qtm, qta, "", tt
    } else {
        printf "          %14s %14s %14s %14s\n", "max.likelihood", "average", "1 st.dev.", "true"
        printf "  X [km]  %14.3f %14.3f %14.3f %14.3f\n", xm, xa, ex, xt
        printf "  Y [km]  %14.3f %14.3f %14.3f %14.3f\n", ym, ya, ey, yt
        printf "  Z [km]  %14.3f %14.3f %14.3f %14.3f\n", zm, za, ez, zt
        printf "  T0 [s]  %14.3f %14.3f %14s %14.3f\n", tm, ta, "", tt
    }
    d = sqrt((xm - xt)^2 + (ym - yt)^2 + (zm - zt)^2)
    printf "  max. likelihood node %.3f km from the true hypocentre; origin time off by %.3f s\n", d, tm - tt
    if (q) {
        d = sqrt((qxm - xt)^2 + (qym - yt)^2 + (qzm - zt)^2)
        printf "  refined max. likelihood point %.3f km from it; origin time off by %.3f s\n", d, qtm - tt
        printf "  residual RMS %.4f s at the node, %.4f s refined, for a pick noise of %.4f s\n", rm, qrm, sg
    } else {
        printf "  residual RMS %.4f s for a pick noise of %.4f s\n", rm, sg
    }
}'

# Figures, when a Python with numpy and matplotlib was found; a failure of
# the plotting leaves the location's results standing.
rm -f example_xy.png example_xz.png example_yz.png example_1d.png example_cp.png
figs=""
if [ -n "$PYTHON" ] && [ -f "$ROOT/tools/holvec_plot.py" ]; then
    if "$PYTHON" "$ROOT/tools/holvec_plot.py" -q example.log example.out example.ext example_truth.txt; then
        figs=yes
    else
        echo "run_example: the figures could not be drawn" >&2
    fi
fi

echo
echo "Results in $OUT:"
echo "  example.log  run log with every setting and the tagged results"
echo "  example.res  observed and synthetic times and residuals per station"
echo "  example.out  1D and 2D marginal densities"
echo "  example.ext  entropy, evidence, Fisher information and location per Cp"
if [ -n "$figs" ]; then
    echo "  example_xy.png example_xz.png example_yz.png  marginal map and depth sections"
    echo "  example_1d.png example_cp.png                 1D marginals and Cp curves"
else
    echo "For figures install python3-numpy and python3-matplotlib, then run make example again."
fi

#!/usr/bin/env bash
# Before/after comparison of two builds of the splitter's benchmark tool, run in turns on the same
# models (the order inside each round alternates) so both see the same machine state. Prints per
# model the median whole-split time of each build, wall clock and processor time (user + system,
# which a loaded machine disturbs less), and the ratios new / old: the median of the per-round
# ratios with their range. Models are generated as in run.sh.
#   bench/ifcsplit/compare.sh OLD_TOOL [NEW_TOOL] [ROUNDS]
# OLD_TOOL is an ifc_split_bench built from the reference commit in a separate build folder; NEW_TOOL
# defaults to this tree's release build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
old=${1:?usage: compare.sh OLD_TOOL [NEW_TOOL] [ROUNDS]}
new=${2:-$root/build/release/bench/ifcsplit/ifc_split_bench}
rounds=${3:-9}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
. "$root/bench/ifcsplit/models.sh"

list=(
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 8 root_x8.ifc)"
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 33 root_x33.ifc)"
  "$(make_model AC11-Institute-Var-2-IFC.ifc 40 ac11_x40.ifc)"
)

split_time() {  # tool model -> "wall cpu"
  rm -rf "$out/split"
  /usr/bin/time -f 'cpu %U %S' -o "$out/time" "$1" "$2" "$out/split" >"$out/line"
  printf '%s %s\n' "$(grep -o 'split_s=[0-9.]*' "$out/line" | cut -d= -f2)" \
    "$(awk '/^cpu/ { print $2 + $3 }' "$out/time")"
}

for m in "${list[@]}"; do
  cat "$m" >/dev/null
  times=()
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2)); then
      b=$(split_time "$new" "$m"); a=$(split_time "$old" "$m")
    else
      a=$(split_time "$old" "$m"); b=$(split_time "$new" "$m")
    fi
    times+=("$a $b")
  done
  printf '%s\n' "${times[@]}" | python3 -c '
import statistics, sys
name = sys.argv[1]
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
def show(what, a, b):
    r = [y / x for x, y in zip(a, b)]
    print(f"{name:10} {what:4} rounds {len(r)}  old {statistics.median(a):.3f} s ({min(a):.3f}-{max(a):.3f})"
          f"  new {statistics.median(b):.3f} s ({min(b):.3f}-{max(b):.3f})"
          f"  new/old {statistics.median(r):.3f} ({min(r):.3f}-{max(r):.3f})")
show("wall", [x[0] for x in rows], [x[2] for x in rows])
show("cpu", [x[1] for x in rows], [x[3] for x in rows])
' "$(basename "$m" .ifc)"
done

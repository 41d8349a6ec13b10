#!/usr/bin/env bash
# How many splits should run at once: COUNT splits of the 186 MiB model (root_x20) asked for at once,
# through a lane of each width (split_lane_bench, the split command's own body, each split into a
# folder of its own), in interleaved rounds whose order turns each round. Prints per width the
# median wall time, throughput and peak memory growth over the rounds (range), and each against the
# first width, as medians of the per-round ratios. Run after `tools/build release`.
#   bench/ifcsplit/lane.sh [--rounds N] [--count N] [--widths "1 2"]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=$root/build/release/bench/ifcsplit/split_lane_bench
rounds=5
count=8
widths="1 2"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --count) count=$2; shift ;;
    --widths) widths=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -x "$tool" ] || { echo "build the release tree first: tools/build release" >&2; exit 1; }
. "$root/bench/ifcsplit/models.sh"
model=$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 20 root_x20.ifc)
out=$(mktemp -d "$models/lane.XXXXXX")  # beside the model
trap 'rm -rf "$out"' EXIT
read -r -a list <<<"$widths"
cat "$model" >/dev/null
"$tool" 1 1 "$model" "$out/warm" >/dev/null  # a warm-up
rm -rf "$out/warm"
rows=$out/rows
: >"$rows"
n=${#list[@]}
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < n; k++)); do
    w=${list[$(((k + r) % n))]}
    line=$("$tool" "$w" "$count" "$model" "$out/split")
    rm -rf "$out/split"
    echo "$r $line" >>"$rows"
  done
done
python3 - "$rows" "$widths" "$count" <<'EOF'
import statistics, sys
rows = {}
for l in open(sys.argv[1]):
    f = l.split()
    kv = dict(x.split("=") for x in f[1:])
    rows[(int(f[0]), int(kv["width"]))] = (float(kv["wall_s"]), float(kv["splits_per_s"]), float(kv["peak_growth_MiB"]))
widths = [int(w) for w in sys.argv[2].split()]
rounds = sorted({r for r, _ in rows})
def med(xs, f="%.3f"):
    return (f + " (" + f + "–" + f + ")") % (statistics.median(xs), min(xs), max(xs))
ref = widths[0]
print("| width | wall s | splits / s | peak growth MiB | wall / width %d | peak / width %d |" % (ref, ref))
print("|---:|---:|---:|---:|---:|---:|")
for w in widths:
    wall = [rows[(r, w)][0] for r in rounds]
    rate = [rows[(r, w)][1] for r in rounds]
    peak = [rows[(r, w)][2] for r in rounds]
    rw = [rows[(r, w)][0] / rows[(r, ref)][0] for r in rounds]
    rp = [rows[(r, w)][2] / rows[(r, ref)][2] for r in rounds]
    print("| %d | %s | %s | %s | %s | %s |" % (w, med(wall), med(rate), med(peak, "%.0f"), med(rw, "%.2f"), med(rp, "%.2f")))
print("%s splits at once, medians of %d interleaved rounds (range)" % (sys.argv[3], len(rounds)))
EOF

#!/usr/bin/env bash
# Model splitter benchmark. Generates large models from the real ones (never committed), then for
# each: the time `cat` needs to read it from the page cache, the reader's scan alone, and the whole
# split with its peak resident memory. Run after `tools/build release`.
#   bench/ifcsplit/run.sh [--big]      (--big adds a model of about 1 GB)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=$root/build/release/bench/ifcsplit/ifc_split_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
. "$root/bench/ifcsplit/models.sh"
[ -x "$tool" ] || { echo "build the release tree first: tools/build release" >&2; exit 1; }

list=(
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 4 root_x4.ifc)"
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 8 root_x8.ifc)"
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 16 root_x16.ifc)"
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 33 root_x33.ifc)"
  "$(make_model AC11-Institute-Var-2-IFC.ifc 40 ac11_x40.ifc)"
)
[ "${1:-}" = "--big" ] && list+=("$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 104 root_x104.ifc)")

best() {  # prints the smallest of the numbers on stdin
  sort -g | head -1
}

printf '%-16s %8s %7s %8s %8s %9s %8s %9s %9s %7s\n' model MB groups batches cat_s scan_s scan_GBps split_s ratio rss_MiB
for m in "${list[@]}"; do
  cat "$m" >/dev/null
  cat_s=$(for i in 1 2 3; do
    t0=$(date +%s%N); cat "$m" >/dev/null; t1=$(date +%s%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'
  done | best)
  scan=$(for i in 1 2 3; do "$tool" --scan-only "$m"; done)
  groups=$(grep -o 'groups=[0-9]*' <<<"$scan" | head -1 | cut -d= -f2)
  batches=$(grep -o 'batches=[0-9]*' <<<"$scan" | head -1 | cut -d= -f2)
  scan_s=$(grep -o 'scan_s=[0-9.]*' <<<"$scan" | cut -d= -f2 | best)
  split_s=1e9
  rss=0
  for i in 1 2 3; do
    rm -rf "$out/split"
    line=$("$tool" "$m" "$out/split")
    s=$(grep -o 'split_s=[0-9.]*' <<<"$line" | cut -d= -f2)
    r=$(grep -o 'peak_rss_MiB=[0-9]*' <<<"$line" | cut -d= -f2)
    split_s=$(printf '%s\n%s\n' "$split_s" "$s" | best)
    rss=$r
  done
  bytes=$(stat -L -c %s "$m")
  awk -v n="$(basename "$m")" -v b="$bytes" -v g="$groups" -v k="$batches" -v c="$cat_s" -v s="$scan_s" \
      -v t="$split_s" -v r="$rss" 'BEGIN {
        cs = (c > 0 ? c : 0.0001)
        printf "%-16s %8.1f %7d %8d %8.3f %9.3f %8.2f %9.3f %9.2f %7d\n", n, b / 1e6, g, k, c, s, b / s / 1e9, t,
               t / (cs * (k + 1)), r }'
done
echo "ratio = split time / (cat time x (batches + 1)); best of three runs each"

# A peer parser for comparison, only when someone installed it into bench/ beforehand.
if [ -d "$root/bench/node_modules/web-ifc" ] && command -v node >/dev/null; then
  (cd "$root/bench" && node "$shared/data/ifc/peers/webifc_bench.js" --runs 3 "$models/root_x33.ifc")
fi

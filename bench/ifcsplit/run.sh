#!/usr/bin/env bash
# Model splitter benchmark against the I/O floor of the same work, measured side by side.
# Generates large models from the real ones (never committed), then runs in interleaved rounds per
# model:
#   - the whole split (ifc_split_bench MODEL OUTDIR) with its peak resident memory;
#   - the floor's read part: `cat` of the model from the page cache once per pass (the scan plus one
#     forward read per batch of 32 groups);
#   - the floor's write part: `dd` writing as many bytes as the split wrote, into the same file
#     system, no fsync;
#   - the peer parser's open of the same model (when it is installed in bench/, see bench/README.md):
#     the second open in one process (warm: file in memory, engine compiled), and its peak memory;
#   - with --old TOOL, the split of another build of ifc_split_bench too (before/after in one run).
# Prints medians over the rounds with their range; split / floor is the median of the per-round
# ratios. Run after `tools/build release`.
#   bench/ifcsplit/run.sh [--big] [--rounds N] [--old TOOL] [--only NAME]... [--no-peer]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=$root/build/release/bench/ifcsplit/ifc_split_bench
old=
rounds=3
big=0
peer=1
only=()
while [ $# -gt 0 ]; do
  case $1 in
    --big) big=1 ;;
    --rounds) rounds=$2; shift ;;
    --old) old=$2; shift ;;
    --only) only+=("$2"); shift ;;
    --no-peer) peer=0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
. "$root/bench/ifcsplit/models.sh"
out=$(mktemp -d "$models/run.XXXXXX")  # beside the models: the floor writes where the split writes
trap 'rm -rf "$out"' EXIT
[ -x "$tool" ] || { echo "build the release tree first: tools/build release" >&2; exit 1; }
peer_script=$root/bench/ifcsplit/peer_open.js
if [ "$peer" = 1 ] && ! { [ -d "$root/bench/node_modules/web-ifc" ] && command -v node >/dev/null && [ -f "$peer_script" ]; }; then
  peer=0
fi

list=(
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 4 root_x4.ifc)"
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 8 root_x8.ifc)"
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 16 root_x16.ifc)"
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 33 root_x33.ifc)"
  "$(make_model AC11-Institute-Var-2-IFC.ifc 40 ac11_x40.ifc)"
)
[ "$big" = 1 ] && list+=("$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 104 root_x104.ifc)")

now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", (b - a) / 1e9 }'; }

split_once() {  # tool model -> "seconds rss_MiB out_bytes"
  rm -rf "$out/split"
  local line
  line=$("$1" "$2" "$out/split")
  printf '%s %s %s\n' "$(grep -o 'split_s=[0-9.]*' <<<"$line" | cut -d= -f2)" \
    "$(grep -o 'peak_rss_MiB=[0-9]*' <<<"$line" | cut -d= -f2)" "$(grep -o 'out_bytes=[0-9]*' <<<"$line" | cut -d= -f2)"
  rm -rf "$out/split"
}

read_floor() {  # model passes -> seconds
  local t0 t1 i
  t0=$(now)
  for ((i = 0; i < $2; i++)); do cat "$1" >/dev/null; done
  t1=$(now)
  secs "$t0" "$t1"
}

write_floor() {  # bytes -> seconds
  local t0 t1
  rm -f "$out/floor"
  t0=$(now)
  dd if=/dev/zero of="$out/floor" bs=4M count="$1" iflag=count_bytes status=none
  t1=$(now)
  rm -f "$out/floor"
  secs "$t0" "$t1"
}

peer_once() {  # model -> "warm_open_seconds peak_MiB"
  local line
  (cd "$root/bench" && NODE_PATH=$root/bench/node_modules /usr/bin/time -f 'peak %M' -o "$out/peer_time" node "$peer_script" --runs 2 "$1" >"$out/peer_out")
  line=$(tail -1 "$out/peer_out")
  # open_ms_all is the 8th column: first/second.
  printf '%s %s\n' "$(awk -F'\t' '{ split($8, t, "/"); printf "%.4f", t[2] / 1000 }' <<<"$line")" \
    "$(awk '/^peak/ { printf "%d", $2 / 1024 }' "$out/peer_time")"
}

rows=$out/rows
: >"$rows"
for m in "${list[@]}"; do
  name=$(basename "$m" .ifc)
  if [ ${#only[@]} -gt 0 ] && ! printf '%s\n' "${only[@]}" | grep -qx "$name"; then continue; fi
  cat "$m" >/dev/null
  scan=$("$tool" --scan-only "$m")
  groups=$(grep -o 'groups=[0-9]*' <<<"$scan" | cut -d= -f2)
  batches=$(grep -o 'batches=[0-9]*' <<<"$scan" | cut -d= -f2)
  bytes=$(stat -L -c %s "$m")
  written=$(split_once "$tool" "$m" | cut -d' ' -f3)  # a warm-up that tells the write floor's size
  for ((r = 0; r < rounds; r++)); do
    # The order turns each round so that no part always runs right after another's writes.
    parts=(split read write)
    [ -n "$old" ] && parts+=(old)
    [ "$peer" = 1 ] && parts+=(peer)
    n=${#parts[@]}
    for ((k = 0; k < n; k++)); do
      p=${parts[$(((k + r) % n))]}
      case $p in
        split) echo "$name $r split $(split_once "$tool" "$m")" >>"$rows" ;;
        old) echo "$name $r old $(split_once "$old" "$m")" >>"$rows" ;;
        read) echo "$name $r read $(read_floor "$m" $((batches + 1)))" >>"$rows" ;;
        write) echo "$name $r write $(write_floor "$written")" >>"$rows" ;;
        peer) echo "$name $r peer $(peer_once "$m")" >>"$rows" ;;
      esac
    done
  done
  echo "$name $bytes $groups $batches" >>"$out/models"
done

python3 - "$rows" "$out/models" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
models = [l.split() for l in open(sys.argv[2]) if l.strip()]
def med(xs):
    return f"{statistics.median(xs):.3f} ({min(xs):.3f}-{max(xs):.3f})" if xs else "-"
def ratio(xs):
    return f"{statistics.median(xs):.2f} ({min(xs):.2f}-{max(xs):.2f})" if xs else "-"
head = ["model", "MB", "groups", "batches", "split s", "read floor s", "write floor s", "floor s", "split/floor",
        "peer warm open s", "peer/split", "split RSS MiB", "peer peak MiB", "RSS/peer"]
has_old = any(r[2] == "old" for r in rows)
if has_old:
    head[5:5] = ["old split s", "old/floor", "new/old"]
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for name, size, groups, batches in models:
    rounds = sorted({int(r[1]) for r in rows if r[0] == name})
    get = lambda part, col, rnd: next((float(r[3 + col]) for r in rows
                                       if r[0] == name and r[2] == part and int(r[1]) == rnd), None)
    split = [get("split", 0, k) for k in rounds]
    rd = [get("read", 0, k) for k in rounds]
    wr = [get("write", 0, k) for k in rounds]
    floor = [a + b for a, b in zip(rd, wr)]
    rss = [get("split", 1, k) for k in rounds]
    peer = [x for x in (get("peer", 0, k) for k in rounds) if x is not None]
    peer_rss = [x for x in (get("peer", 1, k) for k in rounds) if x is not None]
    cells = [name, f"{int(size) / 1e6:.1f}", groups, batches, med(split), med(rd), med(wr), med(floor),
             ratio([s / f for s, f in zip(split, floor)]),
             med(peer), ratio([p / s for p, s in zip(peer, split)]) if peer else "-",
             f"{statistics.median(rss):.0f}", f"{statistics.median(peer_rss):.0f}" if peer_rss else "-",
             f"{statistics.median(rss) / statistics.median(peer_rss):.2f}" if peer_rss else "-"]
    if has_old:
        olds = [get("old", 0, k) for k in rounds]
        cells[5:5] = [med(olds), ratio([o / f for o, f in zip(olds, floor)]),
                      ratio([s / o for s, o in zip(split, olds)])]
    print("| " + " | ".join(cells) + " |")
print(f"medians of {len(rounds)} interleaved rounds (range); floor = cat x (batches + 1) + dd of the bytes written")
EOF

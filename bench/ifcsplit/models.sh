# Sourced by run.sh and compare.sh (with $root set): builds large models from the real ones in
# tests/data/ifc, each once, into $QUARN_BENCH_MODELS or else build/bench-models (never committed).
real=$root/tests/data/ifc
gen=$root/bench/ifcsplit/make_big.py
models=${QUARN_BENCH_MODELS:-$root/build/bench-models}
mkdir -p "$models"

make_model() {  # base copies name
  local target=$models/$3
  [ -f "$target" ] || python3 "$gen" "$real/$1" "$target" --copies "$2" >/dev/null 2>&1
  echo "$target"
}

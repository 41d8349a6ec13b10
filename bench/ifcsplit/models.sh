# Sourced by run.sh and compare.sh (with $root set): builds large models from the real ones, each
# once, into $QUARN_BENCH_MODELS or else build/bench-models (never committed).
shared=${QUARN_SHARED_DIR:-$root/../shared}
gen=$shared/data/ifc/make_big.py
models=${QUARN_BENCH_MODELS:-$root/build/bench-models}
mkdir -p "$models"

make_model() {  # base copies name
  local target=$models/$3
  [ -f "$target" ] || python3 "$gen" "$shared/data/ifc/$1" "$target" --copies "$2" >/dev/null 2>&1
  echo "$target"
}

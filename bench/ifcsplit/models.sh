# Sourced by run.sh and compare.sh (with $root set): builds large models from the real ones into
# build/bench-models (never committed), each once.
shared=${QUARN_SHARED_DIR:-$root/../shared}
gen=$shared/data/ifc/make_big.py
models=$root/build/bench-models
mkdir -p "$models"

make_model() {  # base copies name
  local target=$models/$3
  [ -f "$target" ] || python3 "$gen" "$shared/data/ifc/$1" "$target" --copies "$2" >/dev/null 2>&1
  echo "$target"
}

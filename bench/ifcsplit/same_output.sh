#!/usr/bin/env bash
# Checks that a build of the splitter writes byte for byte the storey files of a reference build.
#   bench/ifcsplit/same_output.sh save REF_DIR [TOOL]   splits every model with TOOL into REF_DIR
#   bench/ifcsplit/same_output.sh check REF_DIR [TOOL]  splits them again and compares every file
# Models: the real ones in tests/data/ifc and the generated large ones of run.sh (--big adds the
# 1 GB model: set BIG=1). TOOL defaults to this tree's release ifc_split_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
mode=${1:?usage: same_output.sh save|check REF_DIR [TOOL]}
ref=${2:?usage: same_output.sh save|check REF_DIR [TOOL]}
tool=${3:-$root/build/release/bench/ifcsplit/ifc_split_bench}
. "$root/bench/ifcsplit/models.sh"
list=("$real"/*.ifc
  "$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 33 root_x33.ifc)"
  "$(make_model AC11-Institute-Var-2-IFC.ifc 40 ac11_x40.ifc)")
[ "${BIG:-0}" = 1 ] && list+=("$(make_model Schependomlaan_ROOT-houten-kozijnen.ifc 104 root_x104.ifc)")
mkdir -p "$ref"
new=$(mktemp -d "$ref/../check.XXXXXX")
trap 'rm -rf "$new"' EXIT
bad=0
for m in "${list[@]}"; do
  n=$(basename "$m" .ifc)
  if [ "$mode" = save ]; then
    rm -rf "$ref/$n"
    "$tool" "$m" "$ref/$n" >/dev/null
    continue
  fi
  rm -rf "$new/$n"
  "$tool" "$m" "$new/$n" >/dev/null
  if diff -r -q "$ref/$n" "$new/$n" >/dev/null; then
    echo "same      $n ($(ls "$new/$n" | wc -l) files)"
  else
    echo "DIFFERENT $n"; diff -r -q "$ref/$n" "$new/$n" | head -5; bad=1
  fi
  rm -rf "$new/$n"
done
exit $bad

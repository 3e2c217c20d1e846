#!/usr/bin/env bash
# Runs the fuzz targets of tests/fuzz.
#
#   scripts/fuzz.sh --runs N TARGET SEEDS WORK
#       One target, over its seed corpus and then up to N inputs in all, from a
#       fixed seed and a fresh WORK folder: every run is the same (ctest).
#   scripts/fuzz.sh --seconds S [--workers W] FUZZ_BUILD CORPORA [NAME...]
#       Each target (or each NAME) for S seconds, growing the corpus it keeps
#       in CORPORA/NAME; inputs that fail land in CORPORA/NAME-failures.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" == "--runs" ]]; then
  runs=$2 target=$3 seeds=$4 work=$5
  rm -rf "$work"
  mkdir -p "$work/corpus"
  # -timeout: an input that takes this long has hung.
  exec "$target" -runs="$runs" -seed=1 -timeout=60 -artifact_prefix="$work/" "$work/corpus" "$seeds"
fi

if [[ "${1:-}" != "--seconds" ]]; then
  sed -n '2,12p' "$0" >&2
  exit 2
fi
seconds=$2
shift 2
workers=1
if [[ "${1:-}" == "--workers" ]]; then
  workers=$2
  shift 2
fi
build=$1 corpora=$2
shift 2
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  for file in "$source_dir"/tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$file" _fuzz.cpp)
    names+=("$name")
  done
fi

for name in "${names[@]}"; do
  target="$build/bin/fuzz_$name"
  [[ -x "$target" ]] || { echo "$target: not built" >&2; exit 1; }
  mkdir -p "$corpora/$name" "$corpora/$name-failures"
  echo "== $name: $seconds s, $workers worker(s), corpus $corpora/$name"
  options=(-max_total_time="$seconds" -timeout=60 -artifact_prefix="$corpora/$name-failures/" -print_final_stats=1)
  if [[ $workers -gt 1 ]]; then
    options+=(-fork="$workers" -ignore_crashes=0)
  fi
  "$target" "${options[@]}" "$corpora/$name" "$source_dir/tests/fuzz/corpus/$name"
done

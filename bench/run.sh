#!/usr/bin/env bash
# Speed figures: the whole-process time of `vorbix --version` against
# `git --version`, measured in one hyperfine run and printed as a ratio, then
# every in-process benchmark program of the release build.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}

json=$(mktemp "${TMPDIR:-/tmp}/vorbix-bench.XXXXXX")
trap 'rm -f "$json"' EXIT

hyperfine --shell=none --warmup 30 --min-runs 300 --style basic --export-json "$json" \
  "'$VORBIX' --version" "git --version"

# hyperfine lists the results in command order; each holds one "mean" and one "median".
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
read -r vorbix_mean git_mean <<<"$(field mean)"
read -r vorbix_median git_median <<<"$(field median)"
awk -v vm="$vorbix_mean" -v gm="$git_mean" -v vd="$vorbix_median" -v gd="$git_median" 'BEGIN {
  printf "vorbix --version  mean %.3f ms  median %.3f ms\n", vm * 1000, vd * 1000
  printf "git --version     mean %.3f ms  median %.3f ms\n", gm * 1000, gd * 1000
  printf "ratio vorbix/git  mean %.2f  median %.2f\n", vm / gm, vd / gd
}'

shopt -s nullglob
for program in "$BUILD"/bench/*_bench; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time=0.2
done

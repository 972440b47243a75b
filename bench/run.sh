#!/usr/bin/env bash
# Speed figures: the whole-process time of `vorbix --version` against
# `git --version`, measured in one hyperfine run and printed as a ratio, then
# every in-process benchmark program of the release build.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}

json=$(mktemp "${TMPDIR:-/tmp}/vorbix-bench.XXXXXX")
trap 'rm -f "$json"' EXIT

# Each command is timed twice, alternating, so that a change of machine load
# during the run weighs on both sides alike.
hyperfine --shell=none --warmup 30 --min-runs 200 --style basic --export-json "$json" \
  -n vorbix "'$VORBIX' --version" -n git "git --version" \
  -n vorbix "'$VORBIX' --version" -n git "git --version"

# hyperfine lists the results in command order, each with one value per field.
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
awk -v mean="$(field mean)" -v median="$(field median)" -v user="$(field user)" -v sys="$(field system)" 'BEGIN {
  split(mean, m, " "); split(median, d, " "); split(user, u, " "); split(sys, s, " ")
  vm = (m[1] + m[3]) / 2; gm = (m[2] + m[4]) / 2
  vd = (d[1] + d[3]) / 2; gd = (d[2] + d[4]) / 2
  vc = (u[1] + s[1] + u[3] + s[3]) / 2; gc = (u[2] + s[2] + u[4] + s[4]) / 2
  printf "vorbix --version  mean %.3f ms  median %.3f ms  cpu %.3f ms\n", vm * 1000, vd * 1000, vc * 1000
  printf "git --version     mean %.3f ms  median %.3f ms  cpu %.3f ms\n", gm * 1000, gd * 1000, gc * 1000
  printf "ratio vorbix/git  mean %.2f  median %.2f  cpu %.2f\n", vm / gm, vd / gd, vc / gc
}'

VORBIX="$VORBIX" bash "$(dirname "$0")/sync_hooks.sh"
VORBIX="$VORBIX" bash "$(dirname "$0")/attest_check.sh"
VORBIX="$VORBIX" bash "$(dirname "$0")/setup_ensure.sh"
VORBIX="$VORBIX" bash "$(dirname "$0")/state_lookup.sh"

shopt -s nullglob
for program in "$BUILD"/bench/*_bench; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time=0.2
done

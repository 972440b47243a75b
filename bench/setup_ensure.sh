#!/usr/bin/env bash
# Whole-process time of `setup ensure --agent claude-code` in a workspace it
# has already wired (the steady state before each agent launch), against
# `git --version` in the same hyperfine run.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-ensure.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/repo/.vorbix/.platform"
cd "$work/repo"
git init -q
printf 'installed_at: "2024-01-01T00:00:00Z"\nproject_id: 42\n' > .vorbix/.platform/config.yaml
printf '# notes\n' > CLAUDE.md
"$VORBIX" setup ensure --agent claude-code >/dev/null  # wired: steady state from here

json=$(mktemp "$work/hyperfine.XXXXXX")
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
hyperfine --shell=none --warmup 10 --min-runs ${RUNS:-100} --style basic --export-json "$json" \
  -n ensure "'$VORBIX' setup ensure --agent claude-code" -n git "git --version" >/dev/null
# CPU time (user + system, children included) holds up better than wall
# time on a loaded machine; both are ratios within this one run.
awk -v mean="$(field mean)" -v median="$(field median)" -v user="$(field user)" -v sys="$(field system)" 'BEGIN {
  split(mean, m, " "); split(median, d, " "); split(user, u, " "); split(sys, s, " ")
  printf "%-36s mean %.3f ms  git --version %.3f ms  ratio mean %.2f  median %.2f  cpu %.2f  (target at most 1.5) %s\n",
    "setup ensure --agent claude-code", m[1] * 1000, m[2] * 1000, m[1] / m[2], d[1] / d[2],
    (u[1] + s[1]) / (u[2] + s[2]), m[1] / m[2] <= 1.5 ? "met" : "OVER"
}'
echo "  reproduce: bash bench/setup_ensure.sh"

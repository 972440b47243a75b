#!/usr/bin/env bash
# Whole-process time of `sync --session-start` in steady state (rows healed,
# HEAD recorded) in a repository wired by `setup hooks` for eight agents,
# against `git --version` in the same hyperfine run. Target: at most 1.3.
#   reproduce: bash bench/session_start.sh   (VORBIX=path/to/vorbix, RUNS=n)
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
TARGET=1.3
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset GIT_CONFIG_GLOBAL GIT_DIR GIT_WORK_TREE
mkdir -p "$HOME" "$work/repo/.vorbix/.platform"
cd "$work/repo"
git init -q
git config user.name "Bench Developer"
git config user.email "bench@example.com"
agents="[claude-code, codex, cursor, gemini-cli, opencode, windsurf, devin, copilot]"
config() { printf 'installed_at: "2024-01-01T00:00:00Z"\nproject_id: 42\nagents: %s\n' "$agents" > .vorbix/.platform/config.yaml; }
config
printf '# notes\n' > CLAUDE.md
printf '# notes\n' > AGENTS.md
"$VORBIX" setup hooks >/dev/null 2>&1
config  # the eight, whatever setup detected
git add -A && git -c core.hooksPath=/dev/null commit -q -m "set up"
"$VORBIX" sync --session-start >/dev/null  # heals every agent's rows
"$VORBIX" sync --catch-up                   # the set-up commit recorded
"$VORBIX" sync --session-start >/dev/null  # steady state from here

json=$(mktemp "$work/hyperfine.XXXXXX")
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
hyperfine --shell=none --warmup 20 --min-runs "${RUNS:-200}" --style basic --export-json "$json" \
  -n session-start "'$VORBIX' sync --session-start" -n git "git --version" >/dev/null
awk -v mean="$(field mean)" -v median="$(field median)" -v target="$TARGET" 'BEGIN {
  split(mean, m, " "); split(median, d, " ")
  ratio = m[1] / m[2]
  printf "%-36s mean %.3f ms  git --version %.3f ms  ratio mean %.2f  median %.2f  (target at most %.1f) %s\n",
    "sync --session-start (8 agents)", m[1] * 1000, m[2] * 1000, ratio, d[1] / d[2], target,
    ratio <= target ? "met" : "OVER"
  print "  reproduce: bash bench/session_start.sh"
}'

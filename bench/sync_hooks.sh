#!/usr/bin/env bash
# Whole-process time of the two sync modes that hooks wait for, each against
# `git --version` in the same hyperfine run, with the number of git
# processes one run starts (and `vorbix --version` in the same run, for the
# share that is the program's start alone):
#   `sync --session-start` in a set-up repository in steady state;
#   `sync --record-commit unattested` of a commit made just before each run.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-sync.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/repo/.vorbix/.platform" "$work/repo/scripts" "$work/gitcount"
cd "$work/repo"
git init -q
git config user.name "Bench Developer"
git config user.email "bench@example.com"
printf 'installed_at: "2024-01-01T00:00:00Z"\nproject_id: 42\n' > .vorbix/.platform/config.yaml
printf '.vorbix/\n' > .gitignore
printf '#!/usr/bin/env bash\nexit 0\n' > scripts/vorbix-attestation-check.sh
printf '#!/usr/bin/env bash\nexit 0\n' > scripts/vorbix-post-commit-upload.sh
git add -A && git commit -q -m "set up"
"$VORBIX" sync --session-start >/dev/null  # heals the blocks in
"$VORBIX" sync --catch-up                   # the set-up commit recorded: steady state from here

# A git on PATH that counts its runs, for one untimed run of each command.
real_git=$(command -v git)
printf '#!/bin/sh\necho x >> "%s/count"\nexec "%s" "$@"\n' "$work/gitcount" "$real_git" > "$work/gitcount/git"
chmod +x "$work/gitcount/git"
git_runs() {
  : > "$work/gitcount/count"
  PATH="$work/gitcount:$PATH" "$@" >/dev/null 2>&1 || true
  wc -l < "$work/gitcount/count" | tr -d ' '
}
fresh_commit="git -c core.hooksPath=/dev/null commit -q --allow-empty -m bench"

json=$(mktemp "$work/hyperfine.XXXXXX")
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
report() {  # name, git processes
  awk -v name="$1" -v gits="$2" -v mean="$(field mean)" -v median="$(field median)" 'BEGIN {
    split(mean, m, " "); split(median, d, " ")
    printf "%-36s mean %.3f ms  git --version %.3f ms  ratio mean %.2f  median %.2f  (git processes: %d;" \
      " vorbix --version: ratio mean %.2f)\n", name, m[1] * 1000, m[2] * 1000, m[1] / m[2], d[1] / d[2], gits, m[3] / m[2]
  }'
}

starts=$(git_runs "$VORBIX" sync --session-start)
hyperfine --shell=none --warmup 10 --min-runs ${RUNS:-100} --style basic --export-json "$json" \
  -n session-start "'$VORBIX' sync --session-start" -n git "git --version" -n version "'$VORBIX' --version" >/dev/null
report "sync --session-start" "$starts"

eval "$fresh_commit"
records=$(git_runs "$VORBIX" sync --record-commit unattested)
hyperfine --warmup 5 --min-runs ${RUNS:-50} --style basic --export-json "$json" \
  --prepare "$fresh_commit" -n record-commit "'$VORBIX' sync --record-commit unattested" \
  --prepare ":" -n git "git --version" --prepare ":" -n version "'$VORBIX' --version" >/dev/null
report "sync --record-commit unattested" "$records"

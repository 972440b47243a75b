#!/usr/bin/env bash
# Whole-process time of the agent-facing attest paths, each against its
# baseline in the same hyperfine run:
#   `attest add --from-hook` with a payload that is no commit, against
#   `git --version`;
#   `vorbix check` passing on a small and on a 50 MB staged diff, against
#   `git diff --staged | sha256sum` on the same index.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-attest.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/repo/.vorbix/.platform"
cd "$work/repo"
git init -q
git config user.name "Bench Developer"
git config user.email "bench@example.com"
printf 'installed_at: "2024-01-01T00:00:00Z"\n' > .vorbix/.platform/config.yaml
printf '.vorbix/\n' > .gitignore
git add -A && git commit -q -m "set up"

json="$work/hyperfine.json"
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
report() {  # name, baseline, target ratio, reproducing command
  awk -v name="$1" -v base="$2" -v limit="$3" -v mean="$(field mean)" -v median="$(field median)" 'BEGIN {
    split(mean, m, " "); split(median, d, " ")
    printf "%-34s mean %.3f ms  %s %.3f ms  ratio mean %.2f  median %.2f  (target at most %.1f) %s\n",
      name, m[1] * 1000, base, m[2] * 1000, m[1] / m[2], d[1] / d[2], limit, m[1] / m[2] <= limit ? "met" : "OVER"
  }'
  printf '  reproduce: %s\n' "$4"
}

printf '{"tool_name": "Bash", "tool_input": {"command": "ls -la"}, "cwd": "%s", "session_id": "s"}\n' \
  "$work/repo" > "$work/payload.json"
hyperfine --warmup 10 --min-runs "${RUNS:-100}" --style basic --export-json "$json" \
  -n from-hook "'$VORBIX' attest add --from-hook --agent claude-code --user < '$work/payload.json'" \
  -n git "git --version" >/dev/null
report "attest add --from-hook (no commit)" "git --version" 1.5 "bash bench/attest_check.sh"

attest() {
  local hash
  hash=$(git diff --staged | tr -d '\r' | sha256sum | cut -c1-64)
  "$VORBIX" attest --staged-diff-hash "$hash" --model bench --summary "bench" --no-verify >/dev/null
}
for size in small 50MB; do
  if [[ $size == small ]]; then
    printf 'one line\n' > change.txt
  else
    head -c 37500000 /dev/urandom | base64 > change.txt  # about 50 MB of text
  fi
  git add change.txt
  attest
  hyperfine --warmup 3 --min-runs "${RUNS:-20}" --style basic --export-json "$json" \
    -n check "'$VORBIX' check --no-verify" -n hash "git diff --staged | sha256sum" >/dev/null
  report "check passing ($size staged diff)" "git diff | sha256sum" "$([[ $size == small ]] && echo 1.5 || echo 1.3)" \
    "bash bench/attest_check.sh"
  git reset -q
done

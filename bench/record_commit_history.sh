#!/usr/bin/env bash
# Whole-process time of `sync --record-commit unattested` for a person's
# commit (no agent variable set) in a home holding a large history of Claude
# Code transcripts, all last written more than an hour ago, against the same
# in an empty home, in one hyperfine run. Attribution by commit evidence
# reads only stores changed within the producer window before the commit, so
# the history costs directory listings and stats, never reads (target: ratio
# at most 1.2). HISTORY_MB sets the history's size (default 1024), kept in
# transcripts of 2 MiB: 512 of them for the default, about the 500 that the
# transcript bench takes for a busy user's store.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
HISTORY_MB=${HISTORY_MB:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-history.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A person at a terminal: no agent's process variable may leak in from the
# shell that runs the bench.
unset CLAUDECODE CLAUDE_CODE CLAUDE_CODE_ENTRYPOINT CLAUDE_CODE_SESSION_ID CHISEL_SESSION_DB CURSOR_TRACE_ID OPENCODE \
  CODEX_CLI_SESSION CODEX_THREAD_ID GEMINI_TELEMETRY_OUTFILE AGENT_SESSION_ID VORBIX_SESSION_ID CODEX_HOME \
  CLAUDE_CONFIG_DIR

make_repo() {  # directory
  mkdir -p "$1/.vorbix/.platform" "$1/scripts"
  (
    cd "$1"
    git init -q
    git config user.name "Bench Developer"
    git config user.email "bench@example.com"
    printf 'installed_at: "2024-01-01T00:00:00Z"\nproject_id: 42\n' > .vorbix/.platform/config.yaml
    printf '.vorbix/\n' > .gitignore
    printf '#!/usr/bin/env bash\nexit 0\n' > scripts/vorbix-attestation-check.sh
    printf '#!/usr/bin/env bash\nexit 0\n' > scripts/vorbix-post-commit-upload.sh
    git add -A && git commit -q -m "set up"
  )
}

mkdir -p "$work/empty" "$work/history"
make_repo "$work/repo-empty"
make_repo "$work/repo-history"

# One transcript of 2 MiB as Claude Code writes them: responses with usage,
# Bash calls that ran `git commit`, their results; then copies of it under
# fresh session ids, half in this repository's project directory, half in
# other projects' directories.
project=$(printf '%s' "$(cd "$work/repo-history" && pwd -P)" | sed 's/[^A-Za-z0-9]/-/g')
seed="$work/seed.jsonl"
awk -v cwd="$work/repo-history" 'BEGIN {
  pad = sprintf("%900s", ""); gsub(/ /, "x", pad)
  for (i = 0; size < 2097152; i++) {
    t = sprintf("2025-01-01T10:%02d:%02d.000Z", int(i / 60) % 60, i % 60)
    line = sprintf("{\"type\":\"assistant\",\"cwd\":\"%s\",\"sessionId\":\"seed\",\"timestamp\":\"%s\",\"message\":{\"id\":\"msg_%d\",\"model\":\"claude-opus-4-6\",\"content\":[{\"type\":\"tool_use\",\"id\":\"toolu_%d\",\"name\":\"Bash\",\"input\":{\"command\":\"git commit -m step%d\"}}],\"usage\":{\"input_tokens\":12,\"output_tokens\":34,\"cache_read_input_tokens\":5600,\"cache_creation_input_tokens\":78}},\"requestId\":\"req_%d\"}", cwd, t, i, i, i, i)
    print line; size += length(line) + 1
    line = sprintf("{\"type\":\"user\",\"cwd\":\"%s\",\"sessionId\":\"seed\",\"timestamp\":\"%s\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_%d\",\"content\":\"[main %07x] step%d %s\"}]}}", cwd, t, i, i, i, pad)
    print line; size += length(line) + 1
  }
}' > "$seed"
for ((i = 0; i < (HISTORY_MB + 1) / 2; i++)); do
  if ((i % 2 == 0)); then dir="$work/history/.claude/projects/$project"; else dir="$work/history/.claude/projects/-other-$((i % 16))"; fi
  mkdir -p "$dir"
  cp "$seed" "$dir/$(cat /proc/sys/kernel/random/uuid).jsonl"
done
find "$work/history/.claude" -name '*.jsonl' -exec touch -d '2 hours ago' {} +
history_bytes=$(du -sb "$work/history/.claude" | cut -f1)

json=$(mktemp "$work/hyperfine.XXXXXX")
commit_in() { printf 'cd %q && git -c core.hooksPath=/dev/null commit -q --allow-empty -m bench' "$1"; }
record_in() { printf 'cd %q && HOME=%q %q sync --record-commit unattested' "$1" "$2" "$VORBIX"; }
# Each side is timed twice, alternating, so that a change of machine load
# during the run weighs on both alike.
hyperfine --warmup 5 --min-runs "${RUNS:-40}" --style basic --export-json "$json" \
  --prepare "$(commit_in "$work/repo-history")" -n history "$(record_in "$work/repo-history" "$work/history")" \
  --prepare "$(commit_in "$work/repo-empty")" -n empty "$(record_in "$work/repo-empty" "$work/empty")" \
  --prepare "$(commit_in "$work/repo-history")" -n history "$(record_in "$work/repo-history" "$work/history")" \
  --prepare "$(commit_in "$work/repo-empty")" -n empty "$(record_in "$work/repo-empty" "$work/empty")" >/dev/null

field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
awk -v mb="$((history_bytes / 1048576))" -v mean="$(field mean)" -v median="$(field median)" \
  -v user="$(field user)" -v sys="$(field system)" 'BEGIN {
  split(mean, m, " "); split(median, d, " "); split(user, u, " "); split(sys, s, " ")
  hm = (m[1] + m[3]) / 2; em = (m[2] + m[4]) / 2; hd = (d[1] + d[3]) / 2; ed = (d[2] + d[4]) / 2
  hc = (u[1] + s[1] + u[3] + s[3]) / 2; ec = (u[2] + s[2] + u[4] + s[4]) / 2
  printf "sync --record-commit unattested, %d MiB of old transcripts: mean %.3f ms  empty home %.3f ms  " \
    "ratio mean %.2f  median %.2f  cpu %.2f  (at most 1.2) %s\n", mb, hm * 1000, em * 1000, hm / em, hd / ed,
    hc / ec, hm / em <= 1.2 ? "met" : "OVER"
}'

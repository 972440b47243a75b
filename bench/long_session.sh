#!/usr/bin/env bash
# Long agent sessions on the commit road: the record of a commit made in a
# 500 MB Codex rollout against `ccusage codex session --json` over the same
# store (target: at most 1.0), and the record of a commit in a 500 MB Claude
# Code transcript against one in a small transcript (target: at most 0.1 s
# more), each in one hyperfine run.
#   bash bench/long_session.sh            (SIZE_MB=500 by default)
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
CCUSAGE=${CCUSAGE:-$(pwd)/build/peers/node_modules/.bin/ccusage}
SIZE_MB=${SIZE_MB:-500}
RUNS=${RUNS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-long.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/set_up_repo.sh
. "$(dirname "$0")/set_up_repo.sh"
bench_environment "$work"
repo="$work/repo"
mkdir -p "$repo"
(cd "$repo" && init_set_up_repo "Bench Developer" "bench@example.com" &&
  git -c core.hooksPath=/dev/null commit -q -m "chore: set up") \
  >/dev/null 2>&1

# A session of SIZE_MB in the agent's own line shapes: tool calls with
# their output and a token report after each, the commit's call last.
write_session() {  # agent file id cwd megabytes
  python3 - "$@" <<'EOF'
import json, sys
agent, path, sid, cwd, mb = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
out = open(path, "w")
ts = "2026-01-01T10:00:00.000Z"
text = ("const value = read(file) => { return the(x) } " * 40)[:2000]
if agent == "codex":
    out.write(json.dumps({"timestamp": ts, "type": "session_meta", "payload": {"id": sid, "timestamp": ts, "cwd": cwd,
        "originator": "codex_cli_rs", "cli_version": "0.46.0", "source": "cli", "model_provider": "openai"}}) + "\n")
    out.write(json.dumps({"timestamp": ts, "type": "turn_context", "payload": {"cwd": cwd, "model": "gpt-5-codex"}}) + "\n")
    i, total = 0, 0
    while out.tell() < mb << 20:
        i += 1
        total += 1000
        out.write(json.dumps({"timestamp": ts, "type": "response_item", "payload": {"type": "function_call",
            "name": "exec_command", "arguments": json.dumps({"cmd": "cat src/file%d.rs" % i}), "call_id": "c%d" % i}}) + "\n")
        out.write(json.dumps({"timestamp": ts, "type": "response_item", "payload": {"type": "function_call_output",
            "call_id": "c%d" % i, "output": "Process exited with code 0\nOutput:\n" + text}}) + "\n")
        out.write(json.dumps({"timestamp": ts, "type": "event_msg", "payload": {"type": "token_count", "info": {
            "total_token_usage": {"input_tokens": total, "cached_input_tokens": total // 2, "output_tokens": i * 10,
            "reasoning_output_tokens": i, "total_tokens": total + i * 10},
            "last_token_usage": {"input_tokens": 1000, "cached_input_tokens": 500, "output_tokens": 10,
            "reasoning_output_tokens": 1, "total_tokens": 1010}}}}) + "\n")
    out.write(json.dumps({"timestamp": ts, "type": "response_item", "payload": {"type": "function_call",
        "name": "exec_command", "arguments": json.dumps({"cmd": "git commit -qm 'feat: change'"}), "call_id": "commit"}}) + "\n")
else:
    i = 0
    while out.tell() < mb << 20:
        i += 1
        out.write(json.dumps({"type": "assistant", "cwd": cwd, "sessionId": sid, "timestamp": ts, "message": {
            "id": "msg_%d" % i, "model": "claude-opus-4-6", "role": "assistant", "content": [{"type": "tool_use",
            "id": "toolu_%d" % i, "name": "Read", "input": {"file_path": "src/file%d.rs" % i}}],
            "usage": {"input_tokens": 1000, "output_tokens": 10, "cache_read_input_tokens": 500}}}) + "\n")
        out.write(json.dumps({"type": "user", "cwd": cwd, "sessionId": sid, "timestamp": ts, "message": {"role": "user",
            "content": [{"type": "tool_result", "tool_use_id": "toolu_%d" % i, "content": text}]}}) + "\n")
    out.write(json.dumps({"type": "assistant", "cwd": cwd, "sessionId": sid, "timestamp": ts, "message": {
        "id": "msg_commit", "model": "claude-opus-4-6", "role": "assistant", "content": [{"type": "tool_use",
        "id": "toolu_commit", "name": "Bash", "input": {"command": "git commit -qm 'feat: change'"}}],
        "usage": {"input_tokens": 1000, "output_tokens": 10}}}) + "\n")
EOF
}

json="$work/hyperfine.json"
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
fresh_commit="cd '$repo' && git -c core.hooksPath=/dev/null commit -q --allow-empty -m 'feat: change'"

# Codex: the rollout under CODEX_HOME, the commit made in its session.
codex_id=0199a3b2-0000-7000-8000-0000000b0e7c
mkdir -p "$work/codex/sessions/2026/01/01"
write_session codex "$work/codex/sessions/2026/01/01/rollout-2026-01-01T10-00-00-$codex_id.jsonl" "$codex_id" \
  "$repo" "$SIZE_MB"
if [[ -x "$CCUSAGE" ]]; then
  CODEX_HOME="$work/codex" CODEX_THREAD_ID="$codex_id" hyperfine --warmup 1 --min-runs "$RUNS" --style basic \
    --export-json "$json" --prepare "$fresh_commit" -n vorbix \
    "cd '$repo' && vorbix sync --record-commit unattested" \
    --prepare true -n ccusage "cd '$repo' && '$CCUSAGE' codex session --json --offline" >/dev/null
  awk -v mean="$(field mean)" -v size="$SIZE_MB" 'BEGIN { split(mean, m, " ")
    printf "%-44s vorbix %7.1f ms  ccusage %7.1f ms  ratio %.2f  (target at most 1.0) %s\n",
      "record in a " size " MB Codex rollout", m[1] * 1000, m[2] * 1000, m[1] / m[2], m[1] <= m[2] ? "met" : "OVER" }'
else
  echo "record in a Codex rollout against ccusage: skipped (needs $CCUSAGE)"
fi
echo "  reproduce: RUNS=$RUNS SIZE_MB=$SIZE_MB bash bench/long_session.sh"
rm -rf "$work/codex"

# Claude Code: the transcript in the project folder of the repository.
claude_id=5b1c0d2e-0000-4000-8000-00000000c1a0
project="$HOME/.claude/projects/$(printf '%s' "$repo" | sed 's/[^A-Za-z0-9]/-/g')"
mkdir -p "$project" "$work/small-project"
write_session claude "$work/small-project/$claude_id.jsonl" "$claude_id" "$repo" 1
write_session claude "$work/large.jsonl" "$claude_id" "$repo" "$SIZE_MB"
CLAUDE_CODE_SESSION_ID="$claude_id" hyperfine --warmup 1 --min-runs "$RUNS" --style basic --export-json "$json" \
  --prepare "$fresh_commit && cp '$work/small-project/$claude_id.jsonl' '$project/'" -n small \
  "cd '$repo' && CLAUDECODE=1 vorbix sync --record-commit unattested" \
  --prepare "$fresh_commit && ln -sf '$work/large.jsonl' '$project/$claude_id.jsonl'" -n large \
  "cd '$repo' && CLAUDECODE=1 vorbix sync --record-commit unattested" >/dev/null
awk -v mean="$(field mean)" -v size="$SIZE_MB" 'BEGIN { split(mean, m, " "); extra = m[2] - m[1]
  printf "%-44s small %7.1f ms  large %7.1f ms  extra %.3f s  (target at most 0.1 s) %s\n",
    "record in a " size " MB Claude Code transcript", m[1] * 1000, m[2] * 1000, extra, extra <= 0.1 ? "met" : "OVER" }'
echo "  reproduce: RUNS=$RUNS SIZE_MB=$SIZE_MB bash bench/long_session.sh"

#!/usr/bin/env bash
# Long agent sessions on the commit road: the record of a commit made in a
# 12 MB, a 200 MB and a 500 MB Codex rollout (at most 0.1 s, its tokens the
# rollout's last totals, the file read once) against `ccusage codex session
# --json` over the same store (target: at most 1.0), and the record of a
# commit in a 500 MB Claude Code transcript against one in a small
# transcript (target: at most 0.1 s more), each in one hyperfine run.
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
init_committed_repo "$repo"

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

# What a command and its children read (the kernel's count of bytes read,
# which a reaped child adds to its parent's).
bytes_read() {  # command...
  python3 - "$@" <<'EOF'
import subprocess, sys
def rchar():
    for line in open("/proc/self/io"):
        if line.startswith("rchar:"):
            return int(line.split()[1])
before = rchar()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(rchar() - before)
EOF
}

# Whether the newest record's tokens are the rollout's last token_count
# totals, found by reading the rollout from its end.
tokens_match() {  # repo rollout
  python3 - "$@" <<'EOF'
import json, os, sys
repo, rollout = sys.argv[1], sys.argv[2]
with open(rollout, "rb") as f:
    size = f.seek(0, 2)
    f.seek(max(0, size - (4 << 20)))
    lines = f.read().split(b"\n")
totals = None
for raw in reversed(lines):
    if b"token_count" not in raw:
        continue
    try:
        info = json.loads(raw)["payload"]["info"]
    except Exception:
        continue
    if isinstance(info, dict) and isinstance(info.get("total_token_usage"), dict):
        totals = info["total_token_usage"]
        break
with open(os.path.join(repo, ".vorbix/.platform/log.jsonl")) as f:
    record = json.loads(f.read().splitlines()[-1])
tokens = (record.get("telemetry") or {}).get("tokens")
want = None
if totals:
    i, o, c = totals.get("input_tokens", 0), totals.get("output_tokens", 0), totals.get("cached_input_tokens", 0)
    w = totals.get("cache_write_input_tokens", 0)
    want = {"input": i, "output": o, "cache_read": c, "cache_creation": w, "input_uncached": max(0, i - c - w)}
print("met" if tokens and tokens == want else "OVER (record %s, rollout %s)" % (tokens, want))
EOF
}

# Codex: the rollout under CODEX_HOME, the commit made in its session: a
# rollout within the walked window (16 MiB) and two past it, a day-long
# session's. The record's tokens are the rollout's last totals, in at most
# 0.1 s, and the rollout is read once (at most 1.1 times the file, or the
# window).
window_mb=16
codex_id=0199a3b2-0000-7000-8000-0000000b0e7c
for mb in ${CODEX_SIZES_MB:-12 200 $SIZE_MB}; do
  mkdir -p "$work/codex/sessions/2026/01/01"
  rollout="$work/codex/sessions/2026/01/01/rollout-2026-01-01T10-00-00-$codex_id.jsonl"
  write_session codex "$rollout" "$codex_id" "$repo" "$mb"
  if [[ -x "$CCUSAGE" ]]; then
    CODEX_HOME="$work/codex" CODEX_THREAD_ID="$codex_id" hyperfine --warmup 1 --min-runs "$RUNS" --style basic \
      --export-json "$json" --prepare "$fresh_commit" -n vorbix \
      "cd '$repo' && vorbix sync --record-commit unattested" \
      --prepare true -n ccusage "cd '$repo' && '$CCUSAGE' codex session --json --offline" >/dev/null
  else
    CODEX_HOME="$work/codex" CODEX_THREAD_ID="$codex_id" hyperfine --warmup 1 --min-runs "$RUNS" --style basic \
      --export-json "$json" --prepare "$fresh_commit" -n vorbix \
      "cd '$repo' && vorbix sync --record-commit unattested" >/dev/null
  fi
  (cd "$repo" && eval "$fresh_commit")
  read_bytes=$(cd "$repo" && CODEX_HOME="$work/codex" CODEX_THREAD_ID="$codex_id" \
    bytes_read vorbix sync --record-commit unattested)
  tokens=$(tokens_match "$repo" "$rollout")
  size=$(stat -c %s "$rollout")
  awk -v mean="$(field mean)" -v mb="$mb" -v read="$read_bytes" -v size="$size" -v window="$window_mb" \
    -v tokens="$tokens" 'BEGIN { split(mean, m, " ")
    name = "record in a " mb " MB Codex rollout"
    printf "%-44s vorbix %7.1f ms  (target at most 100 ms) %s\n", name, m[1] * 1000, m[1] <= 0.1 ? "met" : "OVER"
    if (m[2] != "")
      printf "%-44s ccusage %6.1f ms  ratio %.2f  (target at most 1.0) %s\n", "", m[2] * 1000, m[1] / m[2],
        m[1] <= m[2] ? "met" : "OVER"
    printf "%-44s tokens are the last token_count totals: %s\n", "", tokens
    part = size < window * 1048576 ? size : window * 1048576
    printf "%-44s read %.1f MB of %.1f MB (%s)  %.2fx  (target at most 1.1) %s\n", "", read / 1e6, part / 1e6,
      size < window * 1048576 ? "the file" : "its window", read / part, read <= 1.1 * part ? "met" : "OVER" }'
  rm -rf "$work/codex"
done
echo "  reproduce: RUNS=$RUNS SIZE_MB=$SIZE_MB bash bench/long_session.sh"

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

# A transcript under the walk's cap is read once per record: the call scan
# and the telemetry share one read (at most 1.1 times the file).
claude_mb=${CLAUDE_READ_MB:-45}
rm -f "$project/$claude_id.jsonl"
write_session claude "$project/$claude_id.jsonl" "$claude_id" "$repo" "$claude_mb"
(cd "$repo" && eval "$fresh_commit")
read_bytes=$(cd "$repo" && CLAUDE_CODE_SESSION_ID="$claude_id" CLAUDECODE=1 \
  bytes_read vorbix sync --record-commit unattested)
awk -v read="$read_bytes" -v size="$(stat -c %s "$project/$claude_id.jsonl")" -v mb="$claude_mb" 'BEGIN {
  printf "%-44s read %.1f MB of %.1f MB  %.2fx  (target at most 1.1) %s\n", "record in a " mb " MB Claude Code transcript",
    read / 1e6, size / 1e6, read / size, read <= 1.1 * size ? "met" : "OVER" }'
echo "  reproduce: RUNS=$RUNS CLAUDE_READ_MB=$claude_mb bash bench/long_session.sh"

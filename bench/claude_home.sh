#!/usr/bin/env bash
# A Claude Code home of 1,000 sessions, all of them in the repository's
# project folder: the record of a commit made in the newest one (found
# without a session id, as a shell of the agent's leaves it to vorbix)
# against `ccusage session --json` over the same home (target: at most 1.0),
# in one hyperfine run. The record must name that session and carry its
# tokens.
#   bash bench/claude_home.sh            (SESSIONS=1000 by default)
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
CCUSAGE=${CCUSAGE:-$(pwd)/build/peers/node_modules/.bin/ccusage}
SESSIONS=${SESSIONS:-1000}
RUNS=${RUNS:-5}
[[ -x "$CCUSAGE" ]] || { echo "Claude Code home against ccusage: skipped (needs $CCUSAGE)"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-home.XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/set_up_repo.sh
. "$(dirname "$0")/set_up_repo.sh"
bench_environment "$work"
repo="$work/repo"
init_committed_repo "$repo"

# The sessions in the agent's own line shapes, each older than the next:
# tool calls, their results and each response's usage; the newest one's
# last call commits.
project="$HOME/.claude/projects/$(printf '%s' "$repo" | sed 's/[^A-Za-z0-9]/-/g')"
mkdir -p "$project"
newest=$(python3 - "$project" "$repo" "$SESSIONS" <<'EOF_PY'
import datetime, json, os, sys, uuid
project, cwd, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = ("const value = read(file) => { return the(x) } " * 10)[:400]
now = datetime.datetime.now(datetime.timezone.utc)
for n in range(count):
    sid = str(uuid.UUID(int=0x5b1c0d2e00004000800000000000 + n))
    age = datetime.timedelta(minutes=5 * (count - n))
    start = now - age
    stamp = lambda k: (start + datetime.timedelta(seconds=k)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
    path = os.path.join(project, sid + ".jsonl")
    with open(path, "w") as out:
        out.write(json.dumps({"type": "user", "cwd": cwd, "sessionId": sid, "timestamp": stamp(0),
            "message": {"role": "user", "content": "Change the parser."}}) + "\n")
        for i in range(20):
            out.write(json.dumps({"type": "assistant", "cwd": cwd, "sessionId": sid, "timestamp": stamp(2 * i + 1),
                "message": {"id": "msg_%d_%d" % (n, i), "model": "claude-opus-4-6", "role": "assistant",
                "content": [{"type": "tool_use", "id": "toolu_%d_%d" % (n, i), "name": "Read",
                "input": {"file_path": "src/file%d.rs" % i}}],
                "usage": {"input_tokens": 1000, "output_tokens": 10, "cache_read_input_tokens": 500}}}) + "\n")
            out.write(json.dumps({"type": "user", "cwd": cwd, "sessionId": sid, "timestamp": stamp(2 * i + 2),
                "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_%d_%d" % (n, i),
                "content": text}]}}) + "\n")
        if n == count - 1:
            out.write(json.dumps({"type": "assistant", "cwd": cwd, "sessionId": sid, "timestamp": stamp(41),
                "message": {"id": "msg_commit", "model": "claude-opus-4-6", "role": "assistant",
                "content": [{"type": "tool_use", "id": "toolu_commit", "name": "Bash",
                "input": {"command": "git commit -qm 'feat: change'"}}],
                "usage": {"input_tokens": 1000, "output_tokens": 10}}}) + "\n")
    at = (start + datetime.timedelta(seconds=41)).timestamp()
    os.utime(path, (at, at))
    if n == count - 1:
        print(sid)
EOF_PY
)

json="$work/hyperfine.json"
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
fresh_commit="cd '$repo' && git -c core.hooksPath=/dev/null commit -q --allow-empty -m 'feat: change'"
CLAUDE_CONFIG_DIR="$HOME/.claude" hyperfine --warmup 1 --min-runs "$RUNS" --style basic --export-json "$json" \
  --prepare "$fresh_commit" -n vorbix "cd '$repo' && CLAUDECODE=1 vorbix sync --record-commit unattested" \
  --prepare true -n ccusage "cd '$repo' && '$CCUSAGE' session --json --offline" >/dev/null

# The newest record names the newest session and carries its tokens.
found=$(python3 - "$repo/.vorbix/.platform/log.jsonl" "$newest" <<'EOF_PY'
import json, sys
record = json.loads(open(sys.argv[1]).read().splitlines()[-1])
telemetry = record.get("telemetry") or {}
tokens = telemetry.get("tokens") or {}
want = {"input_uncached": 21000, "cache_read": 10000, "output": 210}
ok = record.get("agent_session_id") == sys.argv[2] and all(tokens.get(k) == v for k, v in want.items())
print("met" if ok else "OVER (session %s, tokens %s)" % (record.get("agent_session_id"), tokens))
EOF_PY
)
awk -v mean="$(field mean)" -v sessions="$SESSIONS" -v found="$found" 'BEGIN { split(mean, m, " ")
  name = "record in a Claude home of " sessions " sessions"
  printf "%-44s vorbix %7.1f ms  ccusage %7.1f ms  ratio %.3f  (target at most 1.0) %s\n", name, m[1] * 1000,
    m[2] * 1000, m[1] / m[2], m[1] <= m[2] ? "met" : "OVER"
  printf "%-44s the record names the newest session with its tokens: %s\n", "", found }'
echo "  reproduce: RUNS=$RUNS SESSIONS=$SESSIONS bash bench/claude_home.sh"

#!/usr/bin/env bash
# The hook road against one git process: each row timed against its baseline
# in one hyperfine run, in a repository set up the way a user sets it up
# (`setup hooks` wiring eight agents, attested commits through the hooks),
# printed with its target, "met" or "OVER", and the command that reproduces it.
#   bash bench/hook_road.sh [row ...]
# Rows: session-start start lookup record-commit gate-commit lefthook codex-call gemini-call transcript-walk
# (all by default).
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] || rows=(session-start start lookup record-commit gate-commit lefthook codex-call gemini-call transcript-walk)
DEMO_FAKE=${DEMO_FAKE:-$BUILD/demo_fake}
LEFTHOOK=${LEFTHOOK:-$(pwd)/build/peers/node_modules/.bin/lefthook}

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-road.XXXXXX")
fake_pid=
trap '[[ -n "$fake_pid" ]] && kill -TERM "$fake_pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home"
# Nothing reaches the network: no key, a closed loopback port, no skills install.
export VORBIX_API_URL=http://127.0.0.1:9 VORBIX_SKIP_PLATFORM_SKILLS=1
unset VORBIX_API_KEY GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
mkdir -p "$HOME" "$work/bin"
# The hooks call the vorbix on PATH: the one measured.
ln -s "$VORBIX" "$work/bin/vorbix"
export PATH="$work/bin:$PATH"

# shellcheck source=bench/set_up_repo.sh
. "$(dirname "$0")/set_up_repo.sh"

json="$work/hyperfine.json"
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
# name, target ratio, baseline name, reproducing command: the first command
# of the last hyperfine run against its second.
row() {
  awk -v name="$1" -v limit="$2" -v base="$3" -v mean="$(field mean)" -v median="$(field median)" 'BEGIN {
    split(mean, m, " "); split(median, d, " ")
    ratio = m[1] / m[2]
    printf "%-40s %7.3f ms  %s %.3f ms  ratio mean %.2f  median %.2f  (target at most %.1f) %s\n",
      name, m[1] * 1000, base, m[2] * 1000, ratio, d[1] / d[2], limit, ratio <= limit ? "met" : "OVER"
  }'
  printf '  reproduce: %s\n' "$4"
}

# A repository as `setup hooks` leaves it, its set-up committed through
# its own hooks with an attestation, and the session start healed.
set_up() {
  mkdir -p "$1"
  cd "$1"
  init_set_up_repo "Bench Developer" "bench@example.com"
  attest_staged
  git commit -q -m "chore: set up vorbix"
  vorbix sync --session-start >/dev/null
  vorbix sync --catch-up >/dev/null
}

# A map of `files` evidence entries over files/10 elements in 10 categories,
# with methods and roles as sync writes them, plus a directory entry.
write_map() {
  awk -v files="$1" 'BEGIN {
    print "metadata: {version: 1, generated_at: \"2024-01-01T00:00:00Z\"}"
    per = 10
    for (e = 0; e < files / per; e++) {
      printf "category%d.element-%d:\n", e % 10, e
      for (f = 0; f < per; f++) {
        n = e * per + f
        printf "  - file: src/module%d/file%d.ts\n    methods: [handle%d, parse%d]\n    role: handler\n", e, n, n, n
      }
    }
    print "category0.shared:\n  - src/shared/"
  }'
}

# The git processes of one untimed run of a command, its detached children
# included, counted by tracing their execs: a counting git put first on PATH
# would change what it counts, since a session start heals again for another
# PATH and cannot know without asking what a git other than the system's
# would answer.
git_runs() {
  command -v strace >/dev/null || { echo "unknown (no strace)"; return; }
  strace -f -qq -e trace=execve -e signal=none -o "$work/execs" "$@" >/dev/null 2>&1 || true
  grep -cE '^[0-9]+ +execve\("[^"]*/git", .* = 0$' "$work/execs" || true
}

repo="$work/repo"
set_up "$repo" >/dev/null 2>&1
cd "$repo"
runs=${RUNS:-100}
reproduce="RUNS=$runs bash bench/hook_road.sh"

for row_name in "${rows[@]}"; do
  case "$row_name" in
  session-start)
    hyperfine --shell=none --warmup 10 --min-runs "$runs" --style basic --export-json "$json" \
      -n session-start "vorbix sync --session-start" -n git "git --version" >/dev/null
    row "sync --session-start (steady state)" 1.3 "git --version" "$reproduce session-start"
    echo "  git processes per run: $(git_runs vorbix sync --session-start)"
    ;;
  start)
    # The first start after an install or an upgrade: the installed (stripped)
    # executable freshly copied, its pages written out and dropped from the
    # page cache before each run, against git's executable treated the same.
    mkdir -p "$work/installed" "$work/cold"
    strip -o "$work/installed/vorbix" "$VORBIX"
    cp "$(command -v git)" "$work/installed/git"
    cold() { printf 'cp %s %s && sync %s && dd if=%s iflag=nocache count=0 status=none' "$work/installed/$1" \
      "$work/cold/$1" "$work/cold/$1" "$work/cold/$1"; }
    hyperfine --shell=none --warmup 3 --min-runs "$runs" --style basic --export-json "$json" \
      --prepare "sh -c '$(cold vorbix)'" -n cold-version "$work/cold/vorbix --version" \
      --prepare "sh -c '$(cold git)'" -n cold-git "$work/cold/git --version" >/dev/null
    row "vorbix --version, cold installed copy" 1.5 "cold git --version" "$reproduce start"
    echo "  installed executable: $(($(stat -c %s "$work/installed/vorbix") / 1024)) KiB stripped, git" \
      "$(($(stat -c %s "$work/installed/git") / 1024)) KiB; read-ahead $(cat /sys/block/*/queue/read_ahead_kb 2>/dev/null |
        sort -n | tail -1) KiB, so a cold start reads up to that much around each first touch"
    # What one cold start read of each file: the pages in the cache after it.
    if command -v fincore >/dev/null; then
      read_kib() { sh -c "$(cold "$1")" && "$work/cold/$1" --version >/dev/null &&
        echo $(($(fincore -b -n -o RES "$work/cold/$1") / 1024)); }
      echo "  read by one cold start: vorbix $(read_kib vorbix) KiB, git $(read_kib git) KiB"
    fi
    # Just after an install the new file is still in the page cache.
    hyperfine --shell=none --warmup 3 --min-runs "$runs" --style basic --export-json "$json" \
      --prepare "cp $work/installed/vorbix $work/cold/vorbix" -n fresh-version "$work/cold/vorbix --version" \
      --prepare "cp $work/installed/git $work/cold/git" -n fresh-git "$work/cold/git --version" >/dev/null
    row "  the same, the fresh copy still cached" 1.5 "git --version so" "$reproduce start"
    # A post-commit run for a commit another road already recorded.
    hyperfine --shell=none --warmup 10 --min-runs "$runs" --style basic --export-json "$json" \
      -n record-recorded "vorbix sync --record-commit unattested" -n git "git --version" >/dev/null
    row "sync --record-commit, HEAD recorded" 3.0 "git --version" "$reproduce start"
    echo "  git processes per run: $(git_runs vorbix sync --record-commit unattested)"
    ;;
  record-commit)
    fresh_commit="git -c core.hooksPath=/dev/null commit -q --allow-empty -m bench"
    hyperfine --shell=none --warmup 5 --min-runs "$((runs / 2))" --style basic --export-json "$json" \
      --prepare "$fresh_commit" -n record-commit "vorbix sync --record-commit unattested" \
      --prepare true -n git "git --version" >/dev/null
    row "sync --record-commit unattested" 3.0 "git --version" "$reproduce record-commit"
    eval "$fresh_commit"
    echo "  git processes per run: $(git_runs vorbix sync --record-commit unattested)"
    # A copy a year into its use: 5,000 commits in the log before.
    cp -r "$repo" "$work/aged"
    cd "$work/aged"
    log=.vorbix/.platform/log.jsonl
    awk 'BEGIN { srand(7); for (i = 0; i < 5000; i++) {
      sha = ""; for (j = 0; j < 40; j++) sha = sha substr("0123456789abcdef", int(rand() * 16) + 1, 1)
      printf "{\"commit\": \"%s\", \"branch\": \"main\", \"timestamp\": \"2026-01-01T00:00:00+00:00\", \"agent\": \"claude-code\", \"summary\": \"feat: change number %d\", \"synced\": true}\n", sha, i
    } }' > "$work/history.jsonl"
    cat "$log" >> "$work/history.jsonl"
    mv "$work/history.jsonl" "$log"
    hyperfine --shell=none --warmup 5 --min-runs "$((runs / 2))" --style basic --export-json "$json" \
      --prepare "$fresh_commit" -n record-commit "vorbix sync --record-commit unattested" \
      --prepare true -n git "git --version" >/dev/null
    row "  the same, 5,000 commits logged before" 3.0 "git --version" "$reproduce record-commit"
    cd "$repo"
    ;;
  gate-commit)
    # Each run commits a one-line change; through the hooks it carries the
    # attestation the gate wants.
    printf 'echo "$RANDOM$RANDOM" >> change.txt && git add change.txt\n' > "$work/stage.sh"
    printf '. %q && . %q\n' "$work/stage.sh" "$work/attest.sh" > "$work/stage_attested.sh"
    declare -f attest_staged > "$work/attest.sh"
    printf 'attest_staged\n' >> "$work/attest.sh"
    # The floor: the same chain of programs (each hook's sh and vorbix, and
    # git's staged diff before the commit) doing nothing else.
    mkdir -p "$work/floor-hooks"
    printf '#!/bin/sh\nvorbix --version >/dev/null && git diff --staged >/dev/null || exit $?\n' \
      > "$work/floor-hooks/pre-commit"
    printf '#!/bin/sh\nvorbix --version >/dev/null\n' > "$work/floor-hooks/post-commit"
    chmod +x "$work/floor-hooks/pre-commit" "$work/floor-hooks/post-commit"
    hyperfine --shell=none --warmup 3 --min-runs "$((runs / 4))" --style basic --export-json "$json" \
      --prepare "bash $work/stage_attested.sh" -n gate "git commit -q -m 'feat: change'" \
      --prepare "bash $work/stage.sh" -n plain "git -c core.hooksPath=/dev/null commit -q -m 'feat: change'" \
      --prepare "bash $work/stage.sh" -n floor "git -c core.hooksPath=$work/floor-hooks commit -q -m 'feat: change'" \
      >/dev/null
    row "git commit through the installed gate" 3.0 "no-hook git commit" "$reproduce gate-commit"
    awk -v mean="$(field mean)" 'BEGIN {
      split(mean, m, " ")
      printf "  floor: the same programs doing nothing: %.3f ms, ratio %.2f; the gate'"'"'s own work %.3f ms\n",
        m[3] * 1000, m[3] / m[2], (m[1] - m[3]) * 1000
    }'
    ;;
  lefthook)
    # The whole commit through vorbix's two hooks (the gate, then the
    # post-commit upload and refresh against the loopback fake) against the
    # same commit through lefthook running one no-op hook; and the gate alone.
    if [[ ! -x "$LEFTHOOK" || ! -x "$DEMO_FAKE" ]]; then
      echo "commit against lefthook: skipped (needs $LEFTHOOK and $DEMO_FAKE)"
      continue
    fi
    coproc FAKE { exec "$DEMO_FAKE"; }
    fake_pid=$FAKE_PID
    read -r fake_url <&"${FAKE[0]}"
    linked="$work/linked"
    mkdir -p "$linked" "$work/lefthook" "$work/gate-hooks"
    init_linked_repo "$linked" "$fake_url"
    cp "$linked/.git/hooks/pre-commit" "$work/gate-hooks/pre-commit"
    (cd "$work/lefthook" && init_lefthook_repo) >/dev/null 2>&1
    write_stage_scripts "$work"
    VORBIX_API_URL="$fake_url" hyperfine --warmup 3 --min-runs "$((runs / 2))" --style basic --export-json "$json" \
      --prepare "cd '$linked' && bash '$work/attest.sh'" -n vorbix "cd '$linked' && git commit -q -m 'feat: change'" \
      --prepare "cd '$work/lefthook' && bash '$work/stage.sh'" -n lefthook \
      "cd '$work/lefthook' && git commit -q -m 'feat: change'" \
      --prepare "cd '$linked' && bash '$work/attest.sh'" -n gate \
      "cd '$linked' && git -c core.hooksPath='$work/gate-hooks' commit -q -m 'feat: change'" >/dev/null
    row "commit through vorbix's two hooks" 1.0 "lefthook, one no-op hook" "$reproduce lefthook"
    awk -v mean="$(field mean)" 'BEGIN {
      split(mean, m, " ")
      printf "  the gate alone: %.3f ms (%.2f of lefthook'"'"'s commit); the post-commit road adds %.3f ms\n",
        m[3] * 1000, m[3] / m[2], (m[1] - m[3]) * 1000
    }'
    kill -TERM "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
    fake_pid=
    ;;
  codex-call)
    # What one shell call of a Codex session costs: Codex runs every
    # PreToolUse row whose matcher takes its shell tool, each through a shell
    # with the call's payload on standard input; git --version is run the
    # same way.
    printf '{"hook_event_name": "PreToolUse", "tool_name": "Bash", "cwd": "%s", "tool_input": {"command": "git commit -m x"}}' \
      "$repo" > "$work/codex-payload.json"
    python3 - "$repo/.codex/hooks.json" > "$work/codex-rows" <<'PY'
import json, re, sys
for group in json.load(open(sys.argv[1])).get("hooks", {}).get("PreToolUse", []):
    if re.search(group.get("matcher") or "", "Bash"):
        for hook in group.get("hooks", []):
            print(hook["command"])
PY
    count=$(grep -c . "$work/codex-rows" || true)
    # The last row is exec'd, as git is below: one shell per side.
    awk -v payload="$work/codex-payload.json" -v n="$count" \
      '{ printf "%s%s < %s >/dev/null\n", NR == n ? "exec " : "", $0, payload }' "$work/codex-rows" > "$work/codex-call.sh"
    hyperfine --shell=none --warmup 10 --min-runs "$runs" --style basic --export-json "$json" \
      -n codex-call "sh $work/codex-call.sh" -n git "sh -c 'exec git --version < $work/codex-payload.json'" >/dev/null
    row "Codex's rows per shell call ($count vorbix process$([[ $count == 1 ]] || echo es))" 1.5 "git --version" \
      "$reproduce codex-call"
    echo "  processes per shell call: $count (target 1) $([[ $count == 1 ]] && echo met || echo OVER)"
    ;;
  gemini-call)
    # What a shell call that commits nothing costs a Gemini CLI session: its
    # BeforeTool rows before the command, its AfterTool rows after, each
    # row through a shell with the call's payload on standard input, in a
    # repository with branches loose and packed and an alias set.
    git branch -f bench/a && git pack-refs --all && git branch -f bench/b && git config alias.ci commit
    for event in BeforeTool AfterTool; do
      printf '{"session_id": "bench-session", "hook_event_name": "%s", "cwd": "%s", "tool_name": "run_shell_command", "tool_input": {"command": "ls -la && echo commit", "description": "list"}}' \
        "$event" "$repo" > "$work/gemini-$event.json"
      python3 - "$repo/.gemini/settings.json" "$event" > "$work/gemini-$event-rows" <<'PY'
import json, re, sys
for group in json.load(open(sys.argv[1])).get("hooks", {}).get(sys.argv[2], []):
    if re.fullmatch(group.get("matcher") or ".*", "run_shell_command"):
        for hook in group.get("hooks", []):
            print(hook["command"])
PY
      count=$(grep -c . "$work/gemini-$event-rows" || true)
      awk -v payload="$work/gemini-$event.json" -v n="$count" \
        '{ printf "%s%s < %s >/dev/null\n", NR == n ? "exec " : "", $0, payload }' "$work/gemini-$event-rows" \
        > "$work/gemini-$event.sh"
    done
    export GEMINI_CLI=1 GEMINI_SESSION_ID=bench-session
    # Each call's rows run in turn, as in a session: the before-row finds
    # the note of the call before taken by its after-row.
    hyperfine --shell=none --warmup 10 --min-runs "$runs" --style basic --export-json "$json" \
      --prepare "sh $work/gemini-AfterTool.sh" -n before-tool "sh $work/gemini-BeforeTool.sh" \
      --prepare true -n git "sh -c 'exec git --version < $work/gemini-BeforeTool.json'" >/dev/null
    count=$(grep -c . "$work/gemini-BeforeTool-rows" || true)
    row "Gemini's BeforeTool, a call committing nothing ($count vorbix process$([[ $count == 1 ]] || echo es))" 1.5 \
      "git --version" "$reproduce gemini-call"
    echo "  processes: $count vorbix (target 1), git $(git_runs sh "$work/gemini-BeforeTool.sh") (target 0)"
    hyperfine --shell=none --warmup 10 --min-runs "$runs" --style basic --export-json "$json" \
      --prepare "sh $work/gemini-BeforeTool.sh" -n after-tool "sh $work/gemini-AfterTool.sh" \
      --prepare true -n git "sh -c 'exec git --version < $work/gemini-AfterTool.json'" >/dev/null
    count=$(grep -c . "$work/gemini-AfterTool-rows" || true)
    row "  its AfterTool, the call noted ($count vorbix process$([[ $count == 1 ]] || echo es))" 1.5 "git --version" \
      "$reproduce gemini-call"
    sh "$work/gemini-BeforeTool.sh"
    echo "  processes: $count vorbix (target 1), git $(git_runs sh "$work/gemini-AfterTool.sh") (target 0)"
    unset GEMINI_CLI GEMINI_SESSION_ID
    ;;
  lookup)
    for files in 300 5000 20000; do
      lookup_repo="$work/lookup-$files"
      mkdir -p "$lookup_repo/.vorbix/.platform"
      (cd "$lookup_repo" && git init -q)
      write_map "$files" > "$lookup_repo/.vorbix/.platform/vorbixmap.yaml"
      cd "$lookup_repo"
      vorbix state lookup -f src/module7/file75.ts >/dev/null  # as after a sync: the index is there
      hyperfine --shell=none --warmup 20 --min-runs "$((runs * 2))" --style basic --export-json "$json" \
        -n lookup "vorbix state lookup -f src/module7/file75.ts" -n git "git --version" >/dev/null
      if [[ $files == 5000 ]]; then
        row "state lookup -f FILE, 5,000-file map" 1.5 "git --version" "$reproduce lookup"
      else
        row "state lookup -f FILE, $files-file map" 1.5 "git --version" "$reproduce lookup"
      fi
      cd "$repo"
    done
    # Flat: the 300- and the 20,000-file lookups in one interleaved run, their
    # difference in units of git --version.
    hyperfine --shell=none --warmup 20 --min-runs "$((runs * 2))" --style basic --export-json "$json" \
      -n small "env -C $work/lookup-300 vorbix state lookup -f src/module7/file75.ts" \
      -n large "env -C $work/lookup-20000 vorbix state lookup -f src/module7/file75.ts" -n git "git --version" >/dev/null
    awk -v mean="$(field mean)" 'BEGIN {
      split(mean, m, " "); growth = (m[2] - m[1]) / m[3]
      printf "%-40s 20,000-file minus 300-file lookup: %+.2f git --version  (target at most +0.15) %s\n",
        "state lookup, flat 300 .. 20,000 files", growth, growth <= 0.15 ? "met" : "OVER"
    }'
    printf '  reproduce: %s lookup\n' "$reproduce"
    ;;
  transcript-walk)
    "$BUILD/bench/claude_transcript_bench" --walk-rows --benchmark_min_time=0.2 | grep -E "telemetry|facts|memory|reproduce"
    ;;
  *)
    echo "unknown row: $row_name" >&2
    exit 2
    ;;
  esac
done

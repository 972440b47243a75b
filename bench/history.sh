#!/usr/bin/env bash
# Costs against the size of the history: each step timed in a repository
# whose log holds 1,000 records and in one holding 100,000 (and the commit
# also at 1,000,000), each with its archived record, in one hyperfine run per
# pair, printed as the ratio to the 1,000-record figure with its target, and
# the peak memory of the large side; at 1,000,000 also the commit whose
# delivery makes a fold of the delivery marks due, against an ordinary commit
# there. The service is the loopback fake of the demo; the hooks are the ones
# `vorbix setup hooks` writes.
#   bash bench/history.sh [row ...]
# Rows: session-start sync-none sync-one catch-up commit commit-far commit-fold (all but
# the last two by default: their 10^6 archived records take some minutes and
# about 4 GB to set up).
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
DEMO_FAKE=${DEMO_FAKE:-$(dirname "$VORBIX")/demo_fake}
rows=("$@")
[[ ${#rows[@]} -gt 0 ]] || rows=(session-start sync-none sync-one catch-up commit)
RUNS=${RUNS:-10}
SMALL=${SMALL:-1000}
LARGE=${LARGE:-100000}
FAR=${FAR:-1000000}

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-history.XXXXXX")
fake_pid=
cleanup() {
  [[ -n "$fake_pid" ]] && kill -TERM "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  # A detached catch-up child may still write under .vorbix/ for a moment.
  local tries=0
  until rm -rf "$work" 2>/dev/null; do
    tries=$((tries + 1))
    [[ $tries -lt 50 ]] || { rm -rf "$work"; return; }
    sleep 0.2
  done
}
trap cleanup EXIT

coproc FAKE { exec "$DEMO_FAKE"; }
fake_pid=$FAKE_PID
read -r url <&"${FAKE[0]}"
# shellcheck source=bench/set_up_repo.sh
. "$(dirname "$0")/set_up_repo.sh"
bench_environment "$work"
export VORBIX_API_URL="$url"

printf '%s' bench-key | vorbix setup auth - >/dev/null 2>&1

# `count` delivered records of the shape vorbix writes, each under its own
# sha, then the repository's own lines.
history_lines() {
  awk -v n="$1" 'BEGIN { srand(11); hex = "0123456789abcdef"
    for (i = 0; i < n; i++) {
      sha = ""; for (j = 0; j < 40; j++) sha = sha substr(hex, int(rand() * 16) + 1, 1)
      sid = ""; for (j = 0; j < 32; j++) sid = sid substr(hex, int(rand() * 16) + 1, 1)
      printf "{\"commit\": \"%s\", \"branch\": \"main\", \"timestamp\": \"2025-06-01T10:00:00+00:00\", \"agent\": \"claude-code\", \"summary\": \"feat: change number %d\", \"synced\": true, \"agent_provider\": \"anthropic\", \"agent_session_id\": \"%s\", \"developer\": {\"name\": \"Bench Developer\", \"email\": \"bench@example.com\"}, \"telemetry\": {\"model\": \"claude-opus-4-6\", \"input_tokens\": %d, \"output_tokens\": %d, \"cost_usd\": 0.42}}\n", sha, i, sid, 1000 + i, 20 + i % 700
    } }'
}

# A repository linked to the fake's project, its hooks wired, a few commits
# recorded and delivered, and `records` delivered lines of history before them.
make_repo() {  # directory records
  mkdir -p "$1"
  (
    cd "$1"
    init_set_up_repo "Bench Developer" "bench@example.com"
    vorbix setup project 1 >/dev/null 2>&1
    git add -A
    attest_staged
    git commit -q -m "chore: set up vorbix"
    for i in 1 2 3; do
      echo "$i" > "file$i.txt" && git add "file$i.txt" && attest_staged && git commit -q -m "feat: step $i"
    done
    vorbix sync >/dev/null 2>&1 || true
    log=.vorbix/.platform/log.jsonl
    history_lines "$2" > "$log.new"
    # Each line's archived record beside it, as the commit road leaves it
    # (at 10^6 records, about 4 GB of the disk for the run).
    awk -F'"commit": "' -v dir=.vorbix/.platform/attestations \
      'NF > 1 { f = dir "/" substr($2, 1, 40) ".yaml"; print "source: bench" > f; close(f) }' "$log.new"
    cat "$log" >> "$log.new"
    mv "$log.new" "$log"
    vorbix sync --session-start >/dev/null 2>&1
    vorbix sync --catch-up >/dev/null 2>&1
    vorbix sync >/dev/null 2>&1 || true
  )
}

# The prepare steps: a pending line under a fresh sha, a fresh walk, a
# change staged with its attestation.
cat > "$work/pending.sh" <<'EOF'
sha=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '{"commit": "%s", "branch": "main", "timestamp": "2026-01-01T00:00:00Z", "agent": "claude-code", "summary": "feat: pending", "synced": false}\n' "$sha" >> .vorbix/.platform/log.jsonl
EOF
declare -f attest_staged > "$work/stage.sh"
printf 'echo "$RANDOM$RANDOM" >> change.txt && git add change.txt && attest_staged\n' >> "$work/stage.sh"

# Once the last fold has ended, marks of other lines up to just short of
# the fold's threshold: the timed commit's own delivery makes one due.
cat > "$work/near_fold.sh" <<'EOF'
marks=.vorbix/.platform/log.jsonl.synced
threshold=262144
for _ in $(seq 1200); do
  size=$(stat -c %s "$marks" 2>/dev/null || echo 0)
  if [ "$size" -lt "$threshold" ] && flock -n .vorbix/.platform/log.jsonl.fold.lock true 2>/dev/null; then break; fi
  sleep 0.1
done
size=$(stat -c %s "$marks" 2>/dev/null || echo 0)
awk -v n=$(( (threshold - 58 - size + 57) / 58 )) -v seed="$RANDOM" 'BEGIN {
  for (i = 0; i < n; i++) printf "%08x%032d %016d\n", seed, i, i }' >> "$marks"
EOF

json="$work/hyperfine.json"
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
# Peak resident memory in MB of one run of a command in a directory.
peak_mb() {  # directory prepare command
  (cd "$1" && bash -c "$2" >/dev/null 2>&1 && /usr/bin/time -f '%M' -o "$work/rss" bash -c "$3" >/dev/null 2>&1) || true
  awk '{ printf "%.1f", $1 / 1024 }' "$work/rss" 2>/dev/null || printf '?'
}

# One hyperfine run of `command` in the small and the large repository.
pair() {  # name target small-dir large-dir large-label prepare command
  local name=$1 target=$2 small=$3 large=$4 label=$5 prepare=$6 command=$7
  hyperfine --warmup 2 --min-runs "$RUNS" --style basic --export-json "$json" \
    --prepare "cd '$small' && $prepare" -n small "cd '$small' && $command" \
    --prepare "cd '$large' && $prepare" -n large "cd '$large' && $command" >/dev/null
  local rss
  rss=$(peak_mb "$large" "$prepare" "$command")
  awk -v name="$name" -v label="$label" -v limit="$target" -v rss="$rss" -v mean="$(field mean)" \
    -v median="$(field median)" 'BEGIN {
    split(mean, m, " "); split(median, d, " "); ratio = m[2] / m[1]
    printf "%-34s 1k %8.1f ms  %s %8.1f ms  ratio mean %.2f  median %.2f  (target at most %.1f) %s  peak %s MB (at most 50) %s\n",
      name, m[1] * 1000, label, m[2] * 1000, ratio, d[2] / d[1], limit, ratio <= limit ? "met" : "OVER", rss,
      rss + 0 <= 50 ? "met" : "OVER"
  }'
  printf '  reproduce: RUNS=%s bash bench/history.sh %s\n' "$RUNS" "$row_name"
}

# The commit that makes a fold due against an ordinary one, both in the
# repository of 10^6 records.
fold_pair() {  # directory
  local dir=$1 runs=${FOLD_RUNS:-5}
  hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$json" \
    --prepare "cd '$dir' && bash '$work/stage.sh'" -n ordinary "cd '$dir' && git commit -q -m 'feat: change'" \
    --prepare "cd '$dir' && bash '$work/near_fold.sh' && bash '$work/stage.sh'" -n crossing \
    "cd '$dir' && git commit -q -m 'feat: change'" >/dev/null
  awk -v mean="$(field mean)" -v median="$(field median)" 'BEGIN {
    split(mean, m, " "); split(median, d, " "); ratio = m[2] / m[1]
    printf "%-34s ordinary %8.1f ms  crossing %8.1f ms  ratio mean %.2f  median %.2f  (target at most 1.5) %s\n",
      "  the commit that makes a fold due", m[1] * 1000, m[2] * 1000, ratio, d[2] / d[1], ratio <= 1.5 ? "met" : "OVER"
  }'
  printf '  reproduce: FOLD_RUNS=%s bash bench/history.sh commit-fold\n' "$runs"
}

need_far=0
for row_name in "${rows[@]}"; do [[ $row_name == commit-far || $row_name == commit-fold ]] && need_far=1; done
make_repo "$work/small" "$SMALL" >/dev/null 2>&1
make_repo "$work/large" "$LARGE" >/dev/null 2>&1
[[ $need_far == 1 ]] && make_repo "$work/far" "$FAR" >/dev/null 2>&1
echo "history: $(wc -l < "$work/small/.vorbix/.platform/log.jsonl") and $(wc -l < "$work/large/.vorbix/.platform/log.jsonl") log lines ($(du -m "$work/large/.vorbix/.platform/log.jsonl" | cut -f1) MB)"

for row_name in "${rows[@]}"; do
  case "$row_name" in
  session-start)
    pair "sync --session-start" 1.3 "$work/small" "$work/large" 100k true "vorbix sync --session-start"
    ;;
  sync-none)
    pair "vorbix sync, nothing pending" 1.3 "$work/small" "$work/large" 100k true "vorbix sync"
    ;;
  sync-one)
    pair "vorbix sync, one pending" 1.3 "$work/small" "$work/large" 100k "bash '$work/pending.sh'" "vorbix sync"
    ;;
  catch-up)
    pair "catch-up walk" 1.3 "$work/small" "$work/large" 100k "rm -f .vorbix/.platform/catch-up-head" \
      "vorbix sync --catch-up"
    ;;
  commit)
    pair "attested commit through the hooks" 1.3 "$work/small" "$work/large" 100k "bash '$work/stage.sh'" \
      "git commit -q -m 'feat: change'"
    ;;
  commit-far)
    pair "  the same at 10^6 records" 1.5 "$work/small" "$work/far" 1M "bash '$work/stage.sh'" \
      "git commit -q -m 'feat: change'"
    ;;
  commit-fold)
    fold_pair "$work/far"
    ;;
  *)
    echo "unknown row: $row_name" >&2
    exit 2
    ;;
  esac
done
if [[ $need_far == 0 ]]; then
  echo "  the same at 10^6 records (target at most 1.5, peak at most 50 MB): opt-in, some minutes and about 4 GB to set up"
  echo "  reproduce: RUNS=$RUNS bash bench/history.sh commit commit-far"
  echo "  the commit that makes a fold due at 10^6 records (target at most 1.5): opt-in likewise"
  echo "  reproduce: FOLD_RUNS=5 bash bench/history.sh commit-fold"
fi

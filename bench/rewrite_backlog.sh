#!/usr/bin/env bash
# The commit after a large rewrite, against the loopback fake behind the
# project's delay proxy (100 ms each way by default): a rebase of 1,000
# commits keeps their records offline, and the next commit's hook sends its
# own record first, in its one request, within the hook's budget (2 s); the
# refresh child sends the backlog after it. Prints the commit's time, whether
# its record was delivered when the hook ended, and whether the backlog was
# delivered once the child ended.
#   bash bench/rewrite_backlog.sh [commits] [delay]     (1000 100 by default)
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}
DEMO_FAKE=${DEMO_FAKE:-$BUILD/demo_fake}
PROXY=${PROXY:-$BUILD/bench/delay_proxy}
COMMITS=${1:-1000}
DELAY=${2:-100}
for tool in "$DEMO_FAKE" "$PROXY"; do
  [[ -x "$tool" ]] || { echo "commit after a large rewrite: skipped (needs $tool)"; exit 0; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-rewrite.XXXXXX")
# shellcheck source=bench/set_up_repo.sh
. "$(dirname "$0")/set_up_repo.sh"
trap stop_servers_and_remove_work EXIT
bench_environment "$work"

fake_url=$(first_line fake "$DEMO_FAKE")
proxy_port=$(first_line proxy "$PROXY" "${fake_url##*:}" "$DELAY")
export VORBIX_API_URL="http://127.0.0.1:$proxy_port"
repo="$work/repo"
mkdir -p "$repo"
init_linked_repo "$repo" "$VORBIX_API_URL"
write_stage_scripts "$work"

pending() {
  python3 - "$repo/.vorbix/.platform/log.jsonl" "${1:-}" <<'EOF'
import json, sys
synced, waiting, own = set(), set(), None
path, sha = sys.argv[1], sys.argv[2]
for raw in open(path, encoding="utf-8", errors="replace"):
    try:
        line = json.loads(raw)
    except ValueError:
        continue
    if not isinstance(line, dict) or "commit" not in line:
        continue
    (synced if line.get("synced") else waiting).add(line["commit"])
# The delivery marks not folded into the log yet: "<commit> <hash>" lines.
try:
    for raw in open(path + ".synced", encoding="utf-8", errors="replace"):
        if raw.split():
            synced.add(raw.split()[0])
except OSError:
    pass
print(len(waiting - synced), "yes" if sha and sha in synced else "no")
EOF
}

# The branch to rewrite, made with hooks off, then rebased with them on: the
# rewrite's records stay offline.
(
  cd "$repo"
  git checkout -q -b work
  for i in $(seq "$COMMITS"); do
    echo "$i" > "file$((i % 50)).txt"
    git add -A && git -c core.hooksPath=/dev/null commit -q -m "feat: step $i"
  done
  git checkout -q master 2>/dev/null || git checkout -q main
  echo base > base.txt && git add base.txt && git -c core.hooksPath=/dev/null commit -q -m "chore: base"
  git checkout -q work
  git rebase -q master 2>/dev/null || git rebase -q main
) >/dev/null 2>&1
lock_free "$repo" 1200 || true
read -r before _ < <(pending)

start=$(date +%s.%N)
(cd "$repo" && bash "$work/attest.sh" && git commit -q -m "feat: after the rewrite") >/dev/null 2>&1
end=$(date +%s.%N)
own=$(cd "$repo" && git rev-parse HEAD)
read -r left own_sent < <(pending "$own")
lock_free "$repo" 1200 || echo "  the refresh child did not end"
read -r after _ < <(pending)
awk -v s="$start" -v e="$end" -v own="$own_sent" -v before="$before" -v left="$left" -v after="$after" \
  -v n="$COMMITS" -v d="$DELAY" 'BEGIN {
  t = e - s
  printf "%-44s %7.1f ms  own record delivered by its hook (its network budget 2 s): %s %s\n",
    "commit after a " n "-commit rebase, " d " ms", t * 1000, own, own == "yes" ? "met" : "OVER"
  printf "%-44s %d waiting before, %d when the hook ended, %d once the refresh child ended  (target 0) %s\n",
    "", before, left, after, after == 0 ? "met" : "OVER" }'
echo "  reproduce: bash bench/rewrite_backlog.sh $COMMITS $DELAY"

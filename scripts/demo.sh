#!/usr/bin/env bash
# Runs the commit road in a throwaway git repository against the demo fake
# service on loopback: a commit recorded offline, a sync that links the
# repository by its origin and uploads, a session start, the git hooks
# installed by setup, then an attested commit through the real gate and
# post-commit hook.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
DEMO_FAKE=${DEMO_FAKE:-$(pwd)/build/test/tests/demo_fake}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-demo.XXXXXX")
fake_pid=
cleanup() {
  [[ -n "$fake_pid" ]] && kill -TERM "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

coproc FAKE { exec "$DEMO_FAKE"; }
fake_pid=$FAKE_PID
read -r url <&"${FAKE[0]}"

export HOME="$work/home" VORBIX_API_KEY=demo-key VORBIX_API_URL="$url"
# The git hooks find vorbix on PATH, as they do on a developer's machine.
export PATH="$(dirname "$VORBIX"):$PATH"
mkdir -p "$HOME" "$work/repo/.vorbix/.platform"
cd "$work/repo"
git init -q
git config user.name "Demo Developer"
git config user.email "demo@example.com"
git remote add origin https://github.com/demo/widgets.git
printf 'installed_at: "2024-01-01T00:00:00Z"\n' > .vorbix/.platform/config.yaml
printf '.vorbix/\n' > .gitignore
echo "hello" > README.md
git add -A
git commit -q -m "first commit"

show() {
  echo "\$ vorbix $*"
  local status=0
  "$VORBIX" "$@" || status=$?
  [[ $status -eq 0 ]] || echo "(exit status $status)"
  echo
}
show sync --record-commit unattested
show sync
show sync --session-start
show setup hooks

echo "rate limiting" > auth.txt
git add auth.txt
show check
hash=$(git diff --staged | tr -d '\r' | sha256sum | cut -c1-64)
unchanged='{"changed": false}'
changes="{\"architecture\": {\"elements\": [], \"connections\": [], \"decisions\": []}"
for primitive in data_model data_flows rules capabilities surface_area external_services tech_stack; do
  changes+=", \"$primitive\": $unchanged"
done
changes+="}"
show attest --staged-diff-hash "$hash" --model claude-opus-4-6 --task-type feature \
  --provenance '{"type": "ad-hoc"}' --rules '{"checked": true, "applicable": []}' --arch-changes "$changes" \
  --summary "Adds rate limiting to the auth endpoints"
show check
echo "\$ git commit -m 'Add rate limiting'"
git commit -q -m "Add rate limiting"
echo
echo "demo finished"

#!/usr/bin/env bash
# Runs the commit road in a throwaway git repository against the demo fake
# service on loopback: the key saved from standard input, the project linked,
# the hooks installed, a commit refused by the gate, an attested commit
# recorded and uploaded by the post-commit hook, a skipped commit uploaded
# by sync, and a session start.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
DEMO_FAKE=${DEMO_FAKE:-$(pwd)/build/release/demo_fake}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-demo.XXXXXX")
fake_pid=
cleanup() {
  [[ -n "$fake_pid" ]] && kill -TERM "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  # The catch-up walk that the session start hands to a detached child may
  # still be writing under .vorbix/ for a moment: retry until it is done.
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

export HOME="$work/home" VORBIX_API_URL="$url"
# The platform skills come from the npm registry: the demo stays offline.
export VORBIX_SKIP_PLATFORM_SKILLS=1
unset VORBIX_API_KEY
# The git hooks find vorbix on PATH, as they do on a developer's machine.
export PATH="$(dirname "$VORBIX"):$PATH"
mkdir -p "$HOME" "$work/repo"
cd "$work/repo"
git init -q
git config user.name "Demo Developer"
git config user.email "demo@example.com"
git remote add origin https://github.com/demo/widgets.git
echo "hello" > README.md
printf '# Agent notes\n' > CLAUDE.md
git add -A
git commit -q -m "first commit"

# Each step is echoed, then run; a refused step shows its status.
run() {
  echo "\$ $1"
  local status=0
  bash -c "$1" 2>&1 || status=$?
  [[ $status -eq 0 ]] || echo "(exit status $status)"
  echo
}
run "printf '%s' demo-key | vorbix setup auth -"
run "vorbix setup project 1"
run "vorbix setup hooks"

echo "rate limiting" > auth.txt
git add auth.txt
run "git commit -q -m 'Add rate limiting'"
# The agent fills in the example attestation for the staged change.
hash=$(git diff --staged | tr -d '\r' | sha256sum | cut -c1-64)
sed -e "s/\"abc123\.\.\.\"/\"$hash\"/" -e 's/"feature|bug-fix|refactor|docs|test|chore"/"feature"/' \
  -e 's/^  type: "spec"$/  type: "ad-hoc"/' -e '/^  ref: "docs\/specs\/rate-limiting.md"$/d' \
  -e '/^  vorbix_change_specs: \["add-rate-limiting"\]$/d' \
  -e 's/"separation-of-concerns"/"layered-modules"/' -e 's/"no-source-code-in-db"/"schema-in-migrations"/' \
  -e 's/"example-remediated-rule"/"queries-in-repositories"/' -e 's/"example-needs-review-rule"/"cache-invalidation"/' \
  -e 's/^summary: ".*"$/summary: "Adds rate limiting to the auth endpoints."/' \
  .vorbix/example-attestation.yaml > .vorbix/.commit-attestation.yaml
echo "(the agent writes .vorbix/.commit-attestation.yaml for the staged change)"
echo
run "git commit -q -m 'Add rate limiting'"

echo "docs" > NOTES.md
git add NOTES.md
run "SKIP_ATTESTATION=1 git commit -q -m 'Notes'"
run "vorbix sync"
run "vorbix sync --session-start"
echo "demo finished"

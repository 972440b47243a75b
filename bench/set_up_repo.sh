# shellcheck shell=bash
# Shared by the bench scripts: a repository set up the way a user sets it
# up, and the attestation an agent writes for what is staged.

# The servers a bench started (their pids one a line in `$work/pids`, as
# first_line writes them) stopped, and `$work` removed: a refresh child
# may still be writing there for a moment.
stop_servers_and_remove_work() {
  while read -r pid; do kill -TERM "$pid" 2>/dev/null || true; done < <(cat "$work/pids" 2>/dev/null)
  wait 2>/dev/null || true
  local tries=0
  until rm -rf "$work" 2>/dev/null; do
    tries=$((tries + 1))
    [[ $tries -lt 50 ]] || break
    sleep 0.2
  done
}

# Starts a server in the background and prints the first line it writes
# (its URL or port); its pid goes to `$work/pids`, since callers run this in
# a command substitution whose variables they never see.
first_line() {  # name program args...
  local name=$1
  shift
  "$@" > "$work/$name.out" 2>/dev/null &
  echo $! >> "$work/pids"
  for _ in $(seq 200); do
    [[ -s "$work/$name.out" ]] && { head -n 1 "$work/$name.out"; return; }
    sleep 0.05
  done
  echo "cannot start $name" >&2
  exit 1
}

# Waits until no refresh child holds the repository's refresh lock.
lock_free() {  # repository [tries of 50 ms]
  for _ in $(seq "${2:-600}"); do
    flock -n "$1/.vorbix/.platform/context-refresh.lock" true 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# A home of the bench's own under `work`, no agent's variables, and the
# measured vorbix ($VORBIX) first on PATH, where the hooks find it.
bench_environment() {  # work
  export HOME="$1/home" VORBIX_SKIP_PLATFORM_SKILLS=1
  unset VORBIX_API_KEY GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE CLAUDECODE CLAUDE_CODE_ENTRYPOINT CODEX_THREAD_ID \
    AGENT_SESSION_ID VORBIX_SESSION_ID OPENCODE
  mkdir -p "$HOME" "$1/bin"
  ln -s "$VORBIX" "$1/bin/vorbix"
  export PATH="$1/bin:$PATH"
}

# `git init` in the current folder, the project's configuration, and the
# files `vorbix setup hooks` writes; nothing committed yet.
init_set_up_repo() {
  local name=$1 email=$2
  mkdir -p .vorbix/.platform
  git init -q
  git config user.name "$name"
  git config user.email "$email"
  printf 'installed_at: "2024-01-01T00:00:00Z"\nproject_id: 42\n' > .vorbix/.platform/config.yaml
  printf '.vorbix/\n' > .gitignore
  vorbix setup hooks >/dev/null 2>&1
  git add -A
}

# A set-up repository in `dir` whose one commit was made without hooks.
init_committed_repo() {  # dir
  mkdir -p "$1"
  (cd "$1" && init_set_up_repo "Bench Developer" "bench@example.com" &&
    git -c core.hooksPath=/dev/null commit -q -m "chore: set up") >/dev/null 2>&1
}

# A repository in `dir` set up and linked to project 1 of the service at
# `url`, its set-up committed through its hooks and synced.
init_linked_repo() {  # dir url
  (
    export VORBIX_API_URL="$2"
    cd "$1"
    init_set_up_repo "Bench Developer" "bench@example.com"
    printf '%s' bench-key | vorbix setup auth - >/dev/null 2>&1
    vorbix setup project 1 >/dev/null 2>&1
    git add -A && attest_staged && git commit -q -m "chore: set up vorbix"
    vorbix sync >/dev/null 2>&1 || true
  ) >/dev/null 2>&1
}

# The baseline's repository in the current folder: lefthook running one
# no-op hook before each commit.
init_lefthook_repo() {
  git init -q && git config user.name "Bench Developer" && git config user.email "bench@example.com"
  printf 'pre-commit:\n  commands:\n    noop:\n      run: "true"\n' > lefthook.yml
  "$LEFTHOOK" install >/dev/null 2>&1
  git add -A && git commit -q -m "chore: lefthook"
}

# The prepare steps of a timed commit, written into `dir`: stage.sh stages
# a one-line change, attest.sh the same with its attestation.
write_stage_scripts() {  # dir
  declare -f attest_staged > "$1/attest.sh"
  printf 'echo "$RANDOM$RANDOM" >> change.txt && git add change.txt && attest_staged\n' >> "$1/attest.sh"
  printf 'echo "$RANDOM$RANDOM" >> change.txt && git add change.txt\n' > "$1/stage.sh"
}

# A pending attestation for what is staged now, as an agent writes it.
attest_staged() {
  local hash
  hash=$(git diff --staged | tr -d '\r' | sha256sum)
  vorbix attest --example | sed -e "s/\"abc123[.]*\"/\"${hash%% *}\"/" \
    -e 's/"feature|bug-fix|refactor|docs|test|chore"/"feature"/' \
    -e 's/^  type: "spec"$/  type: "ad-hoc"/' -e '/^  ref: "docs\/specs\/rate-limiting.md"$/d' \
    -e '/^  vorbix_change_specs: \["add-rate-limiting"\]$/d' \
    -e 's/"separation-of-concerns"/"layered-modules"/' -e 's/"no-source-code-in-db"/"schema-in-migrations"/' \
    -e 's/"example-remediated-rule"/"queries-in-repositories"/' -e 's/"example-needs-review-rule"/"cache-invalidation"/' \
    -e 's/^summary: ".*"$/summary: "Appends a line to change.txt."/' > .vorbix/.commit-attestation.yaml
}

# shellcheck shell=bash
# Shared by the bench scripts: a repository set up the way a user sets it
# up, and the attestation an agent writes for what is staged.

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

# A pending attestation for what is staged now, as an agent writes it.
attest_staged() {
  local hash
  hash=$(git diff --staged | tr -d '\r' | sha256sum)
  vorbix attest --example | sed -e "s/\"abc123[.]*\"/\"${hash%% *}\"/" \
    -e 's/"feature|bug-fix|refactor|docs|test|chore"/"feature"/' > .vorbix/.commit-attestation.yaml
}

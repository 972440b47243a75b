#!/usr/bin/env bash
# Installs the peer tools that tests run against into build/peers, at exact
# versions, from the package registries. Tests whose peer is missing skip
# with the reason, so a failure here never fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
peers=build/peers
mkdir -p "$peers"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-peers: npm not found; tests that need npm peers will skip" >&2
  exit 1
fi

# ccusage: token totals of Claude Code transcripts, compared with vorbix's.
# 20.0.26 ships no native package for linux-x64, so 20.0.24 stays pinned.
npm_packages=(ccusage@20.0.24 @ccusage/ccusage-linux-x64@20.0.24)

npm install --prefix "$peers" --no-save -E "${npm_packages[@]}"

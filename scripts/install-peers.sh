#!/usr/bin/env bash
# Installs the peer tools that tests run against (the hook managers a user may
# already have, ccusage for Claude Code and Codex token totals) into
# build/peers/, each at an exact version. Idempotent: when every peer is
# present at its version it only reads their package files.
# Install scripts are not run: a peer's own set-up would act on this
# repository. A test whose peer is missing skips itself with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

# ccusage 20.0.26 has no native package for linux-x64; 20.0.24 has.
peers=(husky@9.1.7 lefthook@2.2.1 simple-git-hooks@2.14.0 ccusage@20.0.24 @ccusage/ccusage-linux-x64@20.0.24 @modelcontextprotocol/sdk@1.32.2)
prefix=build/peers

have() {
  local name=${1%@*} version=${1##*@}
  local manifest="$prefix/node_modules/$name/package.json"
  [[ -f "$manifest" ]] && grep -q "\"version\": *\"$version\"" "$manifest"
}

missing=0
for peer in "${peers[@]}"; do
  have "$peer" || missing=1
done
[[ $missing -eq 0 ]] && exit 0

command -v npm >/dev/null 2>&1 || { echo "install-peers: npm not found" >&2; exit 1; }
mkdir -p "$prefix"
echo "installing peers: ${peers[*]}"
# One command for all: npm prunes packages that a later --no-save run does not name.
npm install --prefix "$prefix" --no-save --no-audit --no-fund --ignore-scripts -E "${peers[@]}"

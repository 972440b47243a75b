#!/usr/bin/env bash
# Runs what exists of the commit road in a throwaway git repository.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/repo"
cd "$work/repo"
git init -q
git config user.name "Demo Developer"
git config user.email "demo@example.com"
echo "$ vorbix --version"; "$VORBIX" --version
echo "$ vorbix --help"; "$VORBIX" --help
echo "demo finished"

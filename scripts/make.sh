#!/usr/bin/env bash
# The Makefile's targets on a machine that may not have make yet:
# `bash scripts/make.sh demo`, `bash scripts/make.sh test`. Installs make and
# the build tools when they are missing (scripts/install-deps.sh, which runs
# apt-get update on a system whose package lists are empty), then runs make
# with the arguments; each target installs the rest of what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v make >/dev/null 2>&1 || bash scripts/install-deps.sh
exec make "$@"

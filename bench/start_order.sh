#!/usr/bin/env bash
# Writes cmake/start_order.txt: the functions that the executable's start and
# the hook roads execute, as the linker's symbol names, so that the
# release link lays them out side by side and a run maps a few pages of code
# instead of one page cluster per source file it passes through.
#   bash bench/start_order.sh        (after a release build; needs valgrind)
# Names that later vanish or change only lose their place; rerun it when the
# hook roads change.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
out=${OUT:-$(pwd)/cmake/start_order.txt}

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-start-order.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VORBIX_API_URL=http://127.0.0.1:9 VORBIX_SKIP_PLATFORM_SKILLS=1
unset VORBIX_API_KEY GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
mkdir -p "$HOME" "$work/bin" "$work/repo"
ln -s "$VORBIX" "$work/bin/vorbix"
export PATH="$work/bin:$PATH"
# shellcheck source=bench/set_up_repo.sh
. "$(dirname "$0")/set_up_repo.sh"
cd "$work/repo"
init_set_up_repo "Order Developer" "order@example.com"
git -c core.hooksPath=/dev/null commit -q -m "chore: set up vorbix"
vorbix sync --catch-up >/dev/null 2>&1

# Each road once under valgrind first (a session start heals again for the
# environment valgrind gives it), then the measured run; `fresh` makes the
# state a road consumes again before each run.
fresh() { :; }
profile() {
  fresh
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/warm.out" vorbix "$@" >/dev/null 2>&1 || true
  fresh
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/road$((++road)).out" vorbix "$@" >/dev/null 2>&1 || true
}
road=0
# A staged change and the attestation an agent writes for it.
stage_attested() {
  echo "$RANDOM" >> change.txt
  git add change.txt
  attest_staged
}
profile --version
profile sync --session-start
fresh() { git -c core.hooksPath=/dev/null commit -q --allow-empty -m "feat: order"; }
profile sync --record-commit unattested
fresh() { git reset -q; stage_attested; }
profile _hook-runtime gate --diff-hash .vorbix/.platform/config.yaml .vorbix/.commit-attestation.yaml
fresh() { stage_attested; git -c core.hooksPath=/dev/null commit -q -m "feat: order"; }
profile sync --hook

# The executed functions of the executable itself, the busiest first (a
# bare address names no symbol the linker could place).
for f in "$work"/road*.out; do
  callgrind_annotate --threshold=100 "$f" 2>/dev/null | grep -F "[$(readlink -f "$VORBIX")]" |
    sed -E 's/^ *[0-9,]+ \([ 0-9.%]+\)  [^:]*:([^ ]+) .*/\1/'
done | awk '!/^0x/ && !seen[$0]++' > "$out"
echo "$(wc -l < "$out") functions in $out"

#!/usr/bin/env bash
# Build and test wall times of a CI run (the steps of .ci/run, timed apart),
# for a session to report: `bash scripts/ci-times.sh` in a clone, with JOBS=N
# for the parallelism (default: the number of cores) and, to time a run on
# fewer cores, e.g. `taskset -c 0,1 bash scripts/ci-times.sh`. The compiler
# cache's hits of the build are printed when ccache is there.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

now() { date +%s.%N; }
bash scripts/install-peers.sh >/dev/null 2>&1 || echo "peer tools not installed; the tests that need them skip"
have_ccache=$(command -v ccache || true)
# The cache is shared with other builds on the machine: its counters are read
# before and after, not reset (so they also count what other builds did
# meanwhile).
ccache_counts() {
  [[ -n "$have_ccache" ]] || return 0
  ccache --print-stats 2>/dev/null | awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit|cache_miss)$/ { print $1, $2 }'
}
before=$(ccache_counts)

t0=$(now)
make --no-print-directory build JOBS="$JOBS" >/dev/null
t1=$(now)
(cd build/test && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 300 >ctest.out 2>&1) || status=$?
t2=$(now)

awk -v a="$t0" -v b="$t1" -v c="$t2" -v j="$JOBS" 'BEGIN {
  printf "build %6.1f s\ntest  %6.1f s\ntotal %6.1f s  (%d jobs)\n", b - a, c - b, c - a, j
}'
grep -E 'tests passed' build/test/ctest.out || true
if [[ -n "$have_ccache" ]]; then
  paste -d' ' <(echo "$before") <(ccache_counts) | awk '{ printf "ccache %s %d\n", $1, $4 - $2 }'
fi
# The ten slowest tests of the run.
grep -E '^ *[0-9]+/[0-9]+ Test +#' build/test/ctest.out | sed 's/.*Test *#[0-9]*: *//' |
  awk '{ t = $(NF - 1); $NF = ""; $(NF - 1) = ""; print t, $0 }' | sort -rn | awk 'NR <= 10 { print "slow " $0 }'
exit "${status:-0}"

#!/usr/bin/env bash
# Why the skipped tests of the last ctest run skipped, once per reason with
# the number of tests it held back: `bash scripts/skip-reasons.sh LOG`, LOG
# being ctest's Testing/Temporary/LastTest.log. Prints nothing when no test
# skipped; always exits 0, so that the run's own status is the one kept.
log=${1:-Testing/Temporary/LastTest.log}
[[ -f $log ]] || exit 0
# A skip is GoogleTest's "<file>:<line>: Skipped" line, its message on the
# lines after it, and the "[  SKIPPED ]" line that closes it.
awk '
  /^[^ ].*:[0-9]+: Skipped$/ { taking = 1; reason = ""; next }
  taking && /^\[  SKIPPED \]/ {
    if (reason == "") reason = "(no reason given)"
    count[reason]++
    if (!(reason in seen)) { seen[reason] = 1; order[++n] = reason }
    taking = 0
    next
  }
  taking { reason = reason == "" ? $0 : reason " " $0 }
  END {
    if (n == 0) exit
    print "Skipped tests, by reason:"
    for (i = 1; i <= n; i++) printf "  %3d  %s\n", count[order[i]], order[i]
  }
' "$log"
exit 0

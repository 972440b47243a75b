#!/usr/bin/env bash
# Runs every fuzz target of a build for a number of seconds, at most three at
# a time, each on its corpus under the build (seeded from fuzz/seeds/<name>)
# with its dictionary, then prints the executions and the coverage (edges
# and features libFuzzer counted at the end) per target. Inputs that
# crash, leak or stall are kept in <build>/findings/<name>/; the exit status
# is non-zero when there is any.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
duration=${2:-60}
parallel=${FUZZ_JOBS:-3}
here=$(cd "$(dirname "$0")" && pwd)

run_one() {
  local name=$1 build=$2 duration=$3 here=$4
  local corpus=$build/corpus/$name findings=$build/findings/$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings" "$build/logs"
  local args=(-max_total_time="$duration" -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/")
  [[ -f "$here/dicts/$name.dict" ]] && args+=(-dict="$here/dicts/$name.dict")
  local seeds=()
  [[ -d "$here/seeds/$name" ]] && seeds=("$here/seeds/$name")
  if "$build/fuzz/${name}_fuzz" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo ok >"$build/logs/$name.status"
  else
    echo FINDING >"$build/logs/$name.status"
  fi
}
export -f run_one

names=()
for program in "$build"/fuzz/*_fuzz; do
  [[ -x "$program" ]] || continue
  name=$(basename "$program")
  names+=("${name%_fuzz}")
done
if [[ ${#names[@]} -eq 0 ]]; then
  echo "no fuzz targets in $build/fuzz (run make fuzz first)" >&2
  exit 1
fi

printf '%s\n' "${names[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$build" "$duration" "$here"

status=0
printf '%-18s %12s %10s %8s %8s %8s  %s\n' target executions "exec/s" edges features corpus result
for name in "${names[@]}"; do
  log=$build/logs/$name.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -1)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  files=$(find "$build/corpus/$name" -type f | wc -l)
  result=$(cat "$build/logs/$name.status")
  [[ "$result" == ok ]] || status=1
  printf '%-18s %12s %10s %8s %8s %8s  %s\n' "$name" "${runs:-?}" "${rate:-?}" "${edges:-?}" "${features:-?}" "$files" "$result"
done
[[ $status -eq 0 ]] || echo "findings are in $build/findings/ (logs in $build/logs/)" >&2
exit $status

#!/usr/bin/env bash
# Speed figures: the whole-process time of the vorbix executable, which links
# every command module, against `git --version`, measured in one hyperfine
# run and printed as ratios (target: at most 1.5), then every in-process
# benchmark program of the release build. Two runs of vorbix: `--version`,
# which builds no command, and `_hook-runtime version`, a hook-facing
# command, which builds its own command's options (a run builds only the
# command it names).
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}

json=$(mktemp "${TMPDIR:-/tmp}/vorbix-bench.XXXXXX")
trap 'rm -f "$json"' EXIT

# Each command is timed twice, alternating, so that a change of machine load
# during the run weighs on all sides alike.
hyperfine --shell=none --warmup 30 --min-runs 200 --style basic --export-json "$json" \
  -n version "'$VORBIX' --version" -n command "'$VORBIX' _hook-runtime version" -n git "git --version" \
  -n version "'$VORBIX' --version" -n command "'$VORBIX' _hook-runtime version" -n git "git --version"

# hyperfine lists the results in command order, each with one value per field.
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }
awk -v mean="$(field mean)" -v median="$(field median)" -v user="$(field user)" -v sys="$(field system)" 'BEGIN {
  split(mean, m, " "); split(median, d, " "); split(user, u, " "); split(sys, s, " ")
  for (i = 1; i <= 3; i++) {
    am[i] = (m[i] + m[i + 3]) / 2; ad[i] = (d[i] + d[i + 3]) / 2
    ac[i] = (u[i] + s[i] + u[i + 3] + s[i + 3]) / 2
  }
  name[1] = "vorbix --version"; name[2] = "vorbix _hook-runtime version"; name[3] = "git --version"
  for (i = 1; i <= 3; i++)
    printf "%-30s mean %.3f ms  median %.3f ms  cpu %.3f ms\n", name[i], am[i] * 1000, ad[i] * 1000, ac[i] * 1000
  for (i = 1; i <= 2; i++)
    printf "ratio %-36s mean %.2f  median %.2f  cpu %.2f  (target at most 1.5) %s\n", name[i] "/git", am[i] / am[3],
      ad[i] / ad[3], ac[i] / ac[3], am[i] / am[3] <= 1.5 ? "met" : "OVER"
}'
echo "  reproduce: bash bench/run.sh (its first table)"

echo "== hook road"
VORBIX="$VORBIX" BUILD="$BUILD" bash "$(dirname "$0")/hook_road.sh"
VORBIX="$VORBIX" bash "$(dirname "$0")/attest_check.sh"
VORBIX="$VORBIX" bash "$(dirname "$0")/setup_ensure.sh"
VORBIX="$VORBIX" bash "$(dirname "$0")/record_commit_history.sh"
echo "== the commit against a remote service"
VORBIX="$VORBIX" BUILD="$BUILD" bash "$(dirname "$0")/remote_commit.sh" 0 5 25 100 150 300
VORBIX="$VORBIX" BUILD="$BUILD" bash "$(dirname "$0")/rewrite_backlog.sh"
echo "== long sessions"
VORBIX="$VORBIX" bash "$(dirname "$0")/long_session.sh"
VORBIX="$VORBIX" bash "$(dirname "$0")/claude_home.sh"
echo "== history"
VORBIX="$VORBIX" DEMO_FAKE="$BUILD/demo_fake" bash "$(dirname "$0")/history.sh"

shopt -s nullglob
for program in "$BUILD"/bench/*_bench; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")"
  echo "  reproduce: $program --benchmark_min_time=0.2"
  "$program" --benchmark_min_time=0.2
done

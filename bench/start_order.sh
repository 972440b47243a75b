#!/usr/bin/env bash
# Writes cmake/start_order.txt: the functions that the executable's start and
# the hook roads execute, as the linker's symbol names, so that the
# release link lays them out side by side and a run maps a few pages of code
# instead of one page cluster per source file it passes through; and
# cmake/start_sections.ld: the sections that hold them, which the release
# link puts at the end of the file with the rest of what a run touches
# (cmake/start_layout.ld says why).
#   bash bench/start_order.sh        (after a release build; needs valgrind)
# Names that later vanish or change only lose their place; rerun it when the
# hook roads change.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}
out=${OUT:-$(pwd)/cmake/start_order.txt}
sections_out=${SECTIONS_OUT:-$(dirname "$out")/start_sections.ld}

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
# bare address names no symbol the linker could place, and a function in a
# call cycle carries the cycle's number after a quote). callgrind names the
# executable "???" once it is laid out with its code after its data. The
# program's entry and the first initialiser run before anything it names.
{
  printf '%s\n' _start frame_dummy
  for f in "$work"/road*.out; do
    callgrind_annotate --threshold=100 "$f" 2>/dev/null | grep -F -e "[$(readlink -f "$VORBIX")]" -e "[???]" |
      sed -E 's/^ *[0-9,]+ \([ 0-9.%]+\)  [^:]*:([^ ]+) .*/\1/; s/'"'"'[0-9]+$//'
  done
} | awk '!/^0x/ && !/[()]/ && !seen[$0]++' > "$out"
echo "$(wc -l < "$out") functions in $out"

# The input sections that hold them, from the map of the executable linked
# again as the build links it.
link=$(cd "$BUILD" && ninja -t commands vorbix | tail -1)
(cd "$BUILD" && eval "${link/ -o vorbix / -o $work/mapped -Wl,-Map=$work/mapped.map -Wl,--no-demangle }")
# The map's columns: address, load address, size and alignment (48
# characters), then the output section, an input section (8 spaces in) or a
# symbol (16 in). A section holding a listed symbol becomes a pattern: by its
# name when it is a function's own section, else by its archive member or
# file.
awk -v order="$out" '
  BEGIN { while ((getline name < order) > 0) { rank[name] = ++n; listed[n] = name } }
  length($0) > 49 {
    field = substr($0, 50); depth = match(field, /[^ ]/) - 1; sub(/^ +/, "", field)
    if (depth == 0) { output = field; next }
    if (depth == 8) { input = field; next }
    if ((output == ".text" || output == ".text.hot") && (field in rank) && !(field in holder) && input !~ /^<internal>/)
      holder[field] = input
  }
  END {
    print "/* Written by bench/start_order.sh: the sections of the functions in start_order.txt. */"
    print "SECTIONS {\n  .text.hot : {"
    for (i = 1; i <= n; i++) {
      if (!(listed[i] in holder)) continue
      input = holder[listed[i]]; cut = length(input)
      while (cut > 1 && substr(input, cut - 1, 2) != ":(") cut--
      file = substr(input, 1, cut - 2); section = substr(input, cut + 1, length(input) - cut - 1)
      if (section != ".text") pattern = "*(" section ")"
      else if (file ~ /\)$/) {
        archive = substr(file, 1, index(file, "(") - 1); sub(/.*\//, "", archive)
        member = substr(file, index(file, "(") + 1); sub(/\)$/, "", member); sub(/.*\//, "", member)
        pattern = "*" archive ":*" member "(.text)"
      } else { sub(/.*\//, "", file); pattern = "*" file "(.text)" }
      if (!(pattern in written)) { written[pattern] = 1; print "    " pattern }
    }
    print "  }\n} INSERT AFTER .text.startup;"
  }' "$work/mapped.map" > "$sections_out"
echo "$(grep -c '^    ' "$sections_out") sections in $sections_out"

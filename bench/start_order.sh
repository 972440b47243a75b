#!/usr/bin/env bash
# Writes cmake/start_order.txt: the functions that the executable's start and
# the hook roads execute, as the linker's symbol names, so that the
# release link lays them out side by side and a run maps a few pages of code
# instead of one page cluster per source file it passes through; and
# cmake/start_sections.ld: the sections that hold them, which the release
# link puts at the end of the file with the rest of what a run touches
# (cmake/start_layout.ld says why).
#   bash bench/start_order.sh          (after `make release`; needs valgrind)
#   bash bench/start_order.sh --check  (after `make release`; CI runs it)
# Both files name mangled functions, compiler clones and archive members of
# one toolchain, which their headers name; the build uses them only with
# that toolchain. A change to the start or the hook roads leaves names that
# match nothing (the release link warns of each) or runs functions of ours
# the order lacks: --check profiles the roads as this does, and fails on
# either until this script has been run again and its two files committed.
set -euo pipefail
mode="write"
[[ ${1:-} == --check ]] && mode=check
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
BUILD=${BUILD:-$(dirname "$VORBIX")}
out=${OUT:-$(pwd)/cmake/start_order.txt}
sections_out=${SECTIONS_OUT:-$(dirname "$out")/start_sections.ld}
# The toolchain as the release build's configuration names it.
toolchain=$(cat "$BUILD/start_toolchain.txt" 2>/dev/null) ||
  { echo "start_order.sh: no $BUILD/start_toolchain.txt: run 'make release' first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-start-order.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The executable linked again as the build links it, with the order file
# given and a map; the linker's warnings go to $work/link.err.
link_with_map() {  # order file
  local link
  link=$(cd "$BUILD" && ninja -t commands vorbix | tail -1 | sed 's/ -Wl,--symbol-ordering-file=[^ ]*//')
  link=${link/ -o vorbix / -o $work/mapped -Wl,-Map=$work/mapped.map -Wl,--no-demangle -Wl,--symbol-ordering-file=$1 }
  (cd "$BUILD" && eval "$link") 2> "$work/link.err"
}
# The names of the order file that the linker reported it could not place.
unorderable() { { grep 'symbol ordering file: no such symbol\|unable to order' "$work/link.err" || true; } | sed 's/.*symbol: //' | sort -u; }

# The map read: its columns are address, load address, size and alignment
# (48 characters), then the output section, an input section (8 spaces in)
# or a symbol (16 in). `holder` is the input section of each function of the
# order file (`rank`), `hot` the pattern of each input section in .text.hot.
# A section's pattern is its name when it is a function's own section, else
# its archive member or file.
pattern_awk='
  function pattern_of(input,    cut, file, section, archive, member) {
    cut = length(input)
    while (cut > 1 && substr(input, cut - 1, 2) != ":(") cut--
    file = substr(input, 1, cut - 2); section = substr(input, cut + 1, length(input) - cut - 1)
    if (section != ".text") return "*(" section ")"
    if (file ~ /\)$/) {
      archive = substr(file, 1, index(file, "(") - 1); sub(/.*\//, "", archive)
      member = substr(file, index(file, "(") + 1); sub(/\)$/, "", member); sub(/.*\//, "", member)
      return "*" archive ":*" member "(.text)"
    }
    sub(/.*\//, "", file); return "*" file "(.text)"
  }
  length($0) > 49 {
    field = substr($0, 50); depth = match(field, /[^ ]/) - 1; sub(/^ +/, "", field)
    if (depth == 0) { output = field; next }
    if (depth == 8) { input = field; if (output == ".text.hot") hot[pattern_of(input)] = 1; next }
    if ((output == ".text" || output == ".text.hot") && (field in rank) && !(field in holder) && input !~ /^<internal>/)
      holder[field] = input
  }'
# The sections that hold the functions of the order file, as a linker script.
sections_from_map() {  # order file, map
  awk -v order="$1" -v toolchain="$toolchain" "$pattern_awk"'
    BEGIN { while ((getline name < order) > 0) if (name !~ /^#/) { rank[name] = ++n; listed[n] = name } }
    END {
      print "/* Written by bench/start_order.sh: the sections of the functions in start_order.txt."
      print " * Refresh: bash bench/start_order.sh; bash bench/start_order.sh --check fails when stale."
      print " * toolchain: " toolchain " */"
      print "SECTIONS {\n  .text.hot : {"
      for (i = 1; i <= n; i++) {
        if (!(listed[i] in holder)) continue
        pattern = pattern_of(holder[listed[i]])
        if (!(pattern in written)) { written[pattern] = 1; print "    " pattern }
      }
      print "  }\n} INSERT AFTER .text.startup;"
    }' "$2"
}

# The functions the roads execute, as the order file's lines, header first;
# run in a subshell of its own (it moves to a scratch repository and home).
profile_roads() (
  exec 3>&1 >/dev/null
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
  # state a road consumes again before each run; a hook row reads its
  # payload afresh from the file `payload` names.
  fresh() { :; }
  payload=
  callgrind() {  # output file, arguments
    local out=$1
    shift
    if [[ -n $payload ]]; then
      # An agent starts its hook rows itself, not from a shell: the row's
      # walk up to the call's owner stops at the first process that is not
      # one, here `timeout`, whatever shells this script runs under.
      timeout 300 valgrind --tool=callgrind --demangle=no --callgrind-out-file="$out" vorbix "$@" < "$payload" >/dev/null 2>&1 || true
    else
      valgrind --tool=callgrind --demangle=no --callgrind-out-file="$out" vorbix "$@" >/dev/null 2>&1 || true
    fi
  }
  profile() {
    fresh
    callgrind "$work/warm.out" "$@"
    fresh
    callgrind "$work/road$((++road)).out" "$@"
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
  # A shell call of a Gemini CLI session that commits nothing: the row before
  # it, then the row after it, which takes what the first noted.
  printf '{"session_id": "order-session", "cwd": "%s", "tool_name": "run_shell_command", "tool_input": {"command": "git status && ls", "description": "list"}}' \
    "$work/repo" > "$work/gemini-call.json"
  export GEMINI_CLI=1 GEMINI_SESSION_ID=order-session
  payload="$work/gemini-call.json"
  fresh() { :; }
  profile check --from-hook --agent gemini-cli
  fresh() { vorbix check --from-hook --agent gemini-cli < "$payload"; }
  profile attest add --from-hook --agent gemini-cli
  payload=
  unset GEMINI_CLI GEMINI_SESSION_ID

  # The executed functions of the executable itself, the busiest first (a
  # bare address names no symbol the linker could place, and a function in a
  # call cycle carries the cycle's number after a quote). callgrind names the
  # executable "???" once it is laid out with its code after its data. The
  # program's entry and the first initialiser run before anything it names.
  # A unit's static initialiser is named after the unit's first function,
  # which any edit may change; start_layout.ld keeps them all together.
  {
    echo "# Written by bench/start_order.sh from callgrind runs of the start and the hook roads: the"
    echo "# functions they execute, busiest first, for the release link's --symbol-ordering-file."
    echo "# Refresh: bash bench/start_order.sh; bash bench/start_order.sh --check fails when stale."
    echo "# toolchain: $toolchain"
    printf '%s\n' _start frame_dummy
    for f in "$work"/road*.out; do
      callgrind_annotate --threshold=100 "$f" 2>/dev/null | grep -F -e "[$(readlink -f "$VORBIX")]" -e "[???]" |
        sed -E 's/^ *[0-9,]+ \([ 0-9.%]+\)  [^:]*:([^ ]+) .*/\1/; s/'"'"'[0-9]+$//'
    done | awk '!/^0x/ && !/[()]/ && !/^_GLOBAL__sub_I_/'
    # A road runs these or not with the lengths of its data, not with its
    # steps: fmt's buffer takes a character at a time only where a number
    # meets the end of its room. Listed whatever one profile saw.
    echo _ZN3fmt2v96detail6bufferIcE9push_backERKc
  } | awk '/^#/ || !seen[$0]++' >&3
)

if [[ $mode == check ]]; then
  fail() { echo "start_order.sh --check: $*; refresh them with 'bash bench/start_order.sh' (after 'make release'; needs valgrind) and commit both" >&2; exit 1; }
  for f in "$out" "$sections_out"; do
    written_for=$(grep -m1 -o 'toolchain: [^*]*' "$f" | sed 's/^toolchain: //; s/ *$//') || true
    [[ $written_for == "$toolchain" ]] ||
      fail "$(basename "$f") was written for '${written_for:-no toolchain}', this build uses '$toolchain'"
  done
fi

profile_roads > "$work/order.txt"
# The names the linker can place (a function that is inlined or merged
# everywhere, or defined only in the C++ runtime's archive, has no section
# of its own here), from the executable linked again as the build links it.
link_with_map "$work/order.txt"
grep -vxF -f <(unorderable) "$work/order.txt" > "$work/placeable.txt" || true

if [[ $mode == write ]]; then
  sections_from_map "$work/order.txt" "$work/mapped.map" > "$sections_out"
  cp "$work/placeable.txt" "$out"
  echo "$(grep -vc '^#' "$out") functions in $out ($(unorderable | wc -l) the linker cannot place left out)"
  echo "$(grep -c '^    ' "$sections_out") sections in $sections_out"
  exit 0
fi

# A function the roads run now and the order lacks lies wherever the linker
# put it: its first call reads a window of the file far from the rest.
# A part the compiler split off a function (`f.part.0`, `f.cold`) is the
# part it expects to run rarely, and whether a road runs it depends on the
# road's timing (a poll that waits or not): the check does not ask for it.
# A library's helper (the C++ runtime's, fmt's) runs or not with the data a
# road meets: the lengths of its numbers and paths, the processes above it.
# A change to a road shows in the names of our own code (its functions, its
# lambdas, the templates made for its types), so only those fail the check;
# the rest are named and left for the next refresh.
missing=$(grep -v '^#' "$work/placeable.txt" | grep -vxF -f <(grep -v '^#' "$out") |
  grep -vE '\.(part\.[0-9]+|cold)$' || true)
own_missing=$(grep '6vorbix' <<< "$missing" || true)
[[ -z $own_missing ]] || fail "the start and the hook roads now run $(wc -l <<< "$own_missing") functions that $(basename "$out") lacks (first: $(head -1 <<< "$own_missing"))"
[[ -z $missing ]] ||
  echo "start_order.sh --check: the roads ran $(wc -l <<< "$missing") library functions that $(basename "$out") lacks (first: $(head -1 <<< "$missing")); the next refresh takes them in" >&2
link_with_map "$out"
stale=$(unorderable | wc -l)
[[ $stale == 0 ]] || fail "the linker cannot place $stale names of $(basename "$out") (first: $(unorderable | head -1))"
# Each pattern must still take a section into .text.hot: one that takes
# none leaves its functions wherever the linker puts them.
empty=$(awk "$pattern_awk"'
  END { while ((getline line < sections) > 0) if (line ~ /^    /) { sub(/^ +/, "", line); if (!(line in hot)) print line } }
' sections="$sections_out" "$work/mapped.map")
[[ -z $empty ]] || fail "$(wc -l <<< "$empty") patterns of $(basename "$sections_out") take no section (first: $(head -1 <<< "$empty"))"
echo "start_order.sh --check: $(grep -vc '^#' "$out") functions and $(grep -c '^    ' "$sections_out") sections match what the roads run ($toolchain)"

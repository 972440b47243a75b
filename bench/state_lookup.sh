#!/usr/bin/env bash
# Whole-process time of `vorbix state lookup -f <file>`, the agents' post-edit
# hook, on a cached map of 300 and of 5,000 files, each against
# `git --version` in the same hyperfine run; `vorbix --version` in that run
# shows how much of it is the program's start alone.
set -euo pipefail
VORBIX=${VORBIX:-$(pwd)/build/release/vorbix}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-bench-lookup.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/repo/.vorbix/.platform"
cd "$work/repo"
git init -q
printf '.vorbix/\n' > .gitignore

json="$work/hyperfine.json"
field() { grep "\"$1\":" "$json" | sed 's/.*: *\([0-9.eE+-]*\).*/\1/' | tr '\n' ' '; }

# A map of `files` evidence entries over files/10 elements in 10 categories,
# with methods and roles as sync writes them, plus a directory entry.
write_map() {
  awk -v files="$1" 'BEGIN {
    print "metadata: {version: 1, generated_at: \"2024-01-01T00:00:00Z\"}"
    per = 10
    for (e = 0; e < files / per; e++) {
      printf "category%d.element-%d:\n", e % 10, e
      for (f = 0; f < per; f++) {
        n = e * per + f
        printf "  - file: src/module%d/file%d.ts\n    methods: [handle%d, parse%d]\n    role: handler\n", e, n, n, n
      }
    }
    print "category0.shared:\n  - src/shared/"
  }' > .vorbix/.platform/vorbixmap.yaml
}

for files in 300 5000; do
  write_map "$files"
  target="src/module7/file75.ts"
  "$VORBIX" state lookup -f "$target" >/dev/null
  hyperfine --shell=none --warmup 20 --min-runs "${RUNS:-200}" --style basic --export-json "$json" \
    -n lookup "'$VORBIX' state lookup -f $target" -n git "git --version" \
    -n version "'$VORBIX' --version" >/dev/null
  awk -v files="$files" -v mean="$(field mean)" -v median="$(field median)" 'BEGIN {
    split(mean, m, " "); split(median, d, " ")
    printf "state lookup (%5d-file map)  mean %.3f ms  git --version %.3f ms  ratio mean %.2f  median %.2f" \
      "  (vorbix --version: ratio mean %.2f)\n", files, m[1] * 1000, m[2] * 1000, m[1] / m[2], d[1] / d[2], m[3] / m[2]
  }'
done

#!/usr/bin/env bash
# Installs the built executable into a throwaway stage (DESTDIR) as
# `make install` does, runs the demo's commit road with the installed copy as
# the only vorbix on PATH (the git hooks call it from there), then runs
# `make uninstall` with the same DESTDIR and PREFIX and expects the stage to
# hold no file, and the copy already at PREFIX (another installer's) to stay.
# Arguments: the build tree, the demo's fake service, scripts/demo.sh, the
# source tree.
set -euo pipefail
build=$1 fake=$2 demo=$3 source=$4
top=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-install.XXXXXX")
trap 'rm -rf "$top"' EXIT
stage="$top/stage" prefix="$top/usr"
mkdir -p "$prefix/bin"
echo "another installer's" >"$prefix/bin/vorbix"
list="$top/cmake_manifest.txt"
manifest="$stage$prefix/share/vorbix/install_manifest.txt"

DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$build/install_manifest.txt" "$list"
bash "$source/scripts/install-manifest.sh" record "$stage" "$prefix" "$manifest" "$list"
installed="$stage$prefix/bin/vorbix"
[[ -x $installed ]] || { echo "no bin/vorbix under the stage"; exit 1; }
grep -qxF "$installed" "$manifest" || { echo "the manifest does not name $installed"; exit 1; }
"$installed" --version

out=$(env PATH="$(dirname "$installed"):/usr/bin:/bin" VORBIX="$installed" DEMO_FAKE="$fake" bash "$demo" 2>&1)
printf '%s\n' "$out"
expect() {
  grep -qF -- "$1" <<<"$out" || { echo "the demo's output lacks: $1"; exit 1; }
}
expect "demo finished"
# The first commit is refused by the gate, the attested one goes through.
expect "(exit status 1)"
[[ $(grep -c '(exit status' <<<"$out") -eq 1 ]] || { echo "a step other than the gate's refusal failed"; exit 1; }

make --no-print-directory -C "$source" uninstall DESTDIR="$stage" PREFIX="$prefix"
left=$(find "$stage" -type f)
[[ -z "$left" ]] || { echo "left after uninstall: $left"; exit 1; }
[[ $(cat "$prefix/bin/vorbix") == "another installer's" ]] || { echo "the copy at PREFIX was touched"; exit 1; }
echo "install road passed"

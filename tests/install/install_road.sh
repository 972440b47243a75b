#!/usr/bin/env bash
# Installs the built executable into a throwaway prefix, runs the demo's
# commit road with the installed copy as the only vorbix on PATH (the git
# hooks call it from there), then removes what the install manifest lists
# and expects the prefix to hold no file.
# Arguments: the build tree, the demo's fake service, scripts/demo.sh.
set -euo pipefail
build=$1 fake=$2 demo=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vorbix-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
manifest="$prefix/manifest.txt"

cmake --install "$build" --prefix "$prefix/p" >/dev/null
cp "$build/install_manifest.txt" "$manifest"
[[ -x "$prefix/p/bin/vorbix" ]] || { echo "no bin/vorbix under the prefix"; exit 1; }
"$prefix/p/bin/vorbix" --version

out=$(env PATH="$prefix/p/bin:/usr/bin:/bin" VORBIX="$prefix/p/bin/vorbix" DEMO_FAKE="$fake" bash "$demo" 2>&1)
printf '%s\n' "$out"
expect() {
  grep -qF -- "$1" <<<"$out" || { echo "the demo's output lacks: $1"; exit 1; }
}
expect "demo finished"
# The first commit is refused by the gate, the attested one goes through.
expect "(exit status 1)"
[[ $(grep -c '(exit status' <<<"$out") -eq 1 ]] || { echo "a step other than the gate's refusal failed"; exit 1; }

while IFS= read -r f || [[ -n "$f" ]]; do rm -f -- "$f"; done < "$manifest"
left=$(find "$prefix/p" -type f)
[[ -z "$left" ]] || { echo "left after uninstall: $left"; exit 1; }
echo "install road passed"

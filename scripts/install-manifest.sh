#!/usr/bin/env bash
# The bookkeeping of `make install` and `make uninstall` under one DESTDIR and
# PREFIX (the Makefile passes both, and MANIFEST, its list of what was put in
# place):
#   check DESTDIR PREFIX           before the build: the prefix may be written,
#                                  and its bin/vorbix is no Debian package's
#   record DESTDIR PREFIX MANIFEST LIST
#                                  after the install: every path cmake's LIST
#                                  names, as written (DESTDIR included), then
#                                  the manifest itself; and a warning where
#                                  another vorbix comes first on PATH
#   remove DESTDIR PREFIX MANIFEST what the manifest lists, under DESTDIR and
#                                  PREFIX only, leaving a file a Debian package
#                                  owns (one line says so)
set -uo pipefail
action=${1:-}
destdir=${2:-}
prefix=${3:-}
[[ -n $action && -n $prefix ]] || { echo "usage: install-manifest.sh check|record|remove DESTDIR PREFIX [MANIFEST [LIST]]" >&2; exit 2; }

# The make command that does VERB for this DESTDIR and PREFIX, as a user types it.
make_command() {
  local cmd="make $1"
  [[ -z $destdir ]] || cmd+=" DESTDIR=$(printf '%q' "$destdir")"
  [[ $prefix == /usr/local ]] || cmd+=" PREFIX=$(printf '%q' "$prefix")"
  printf '%s' "$cmd"
}

# The Debian package that owns FILE, as `dpkg -S` names it; fails for none
# (or without dpkg).
package_of() {
  command -v dpkg >/dev/null 2>&1 || return 1
  local answer
  answer=$(dpkg -S "$1" 2>/dev/null | grep -v '^diversion by' | head -1) || return 1
  [[ $answer == *": $1" ]] || return 1
  printf '%s' "${answer%: "$1"}"
}

# The top of what this install writes, without a trailing slash.
top=$destdir${prefix%/}

check() {
  local d
  for d in "$top/bin" "$top/share/vorbix"; do
    while [[ ! -e $d ]]; do d=$(dirname "$d"); done
    [[ -w $d ]] || {
      echo "make install: cannot write to $d: use 'sudo $(make_command install)' or 'make install PREFIX=\$HOME/.local'" >&2
      exit 1
    }
  done
  local owner
  if owner=$(package_of "$top/bin/vorbix"); then
    echo "make install: $top/bin/vorbix belongs to the Debian package $owner, which an install here would replace: use another PREFIX, or first 'sudo apt remove $owner'" >&2
    exit 1
  fi
}

# Where the shell of the user behind sudo looks for commands: their login
# shell's PATH; nothing when that cannot be told in time.
user_path() {
  [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && $SUDO_USER != root ]] || return 0
  command -v sudo >/dev/null 2>&1 || return 0
  timeout 10 sudo -n -u "$SUDO_USER" -i sh -c 'printf "\nVORBIX_PATH=%s\n" "$PATH"' 2>/dev/null </dev/null |
    sed -n 's/^VORBIX_PATH=//p' | tail -1
}

# A warning for each PATH (make's own, and under sudo the user's) on which
# another vorbix comes before the one installed as FILE.
warn_shadow() {
  local installed=$1 path dir seen=""
  for path in "$PATH" "$(user_path)"; do
    [[ -n $path ]] || continue
    IFS=: read -r -a dirs <<<"$path"
    for dir in "${dirs[@]}"; do
      [[ -n $dir ]] || continue
      [[ -x $dir/vorbix && ! -d $dir/vorbix ]] || continue
      [[ $dir/vorbix -ef $installed ]] && break
      [[ " $seen " == *" $dir/vorbix "* ]] && break
      seen+=" $dir/vorbix"
      echo "make install: $dir/vorbix comes first on PATH, so your shell and the git hooks run it, not $installed: remove it, or put $(dirname "$installed") before $dir on PATH" >&2
      break
    done
  done
}

record() {
  local manifest=$1 list=$2 f
  mkdir -p "$(dirname "$manifest")" || exit 1
  {
    while IFS= read -r f || [[ -n $f ]]; do
      [[ -z $f ]] || printf '%s%s\n' "$destdir" "$f"
    done <"$list"
    printf '%s\n' "$manifest"
  } >"$manifest.tmp" && mv -f "$manifest.tmp" "$manifest" || exit 1
  # A staged install runs from nowhere yet.
  [[ -n $destdir ]] || warn_shadow "$top/bin/vorbix"
}

remove() {
  local manifest=$1 f owner
  [[ -f $manifest ]] || { echo "nothing installed under $top (give the DESTDIR and PREFIX it was installed with)"; exit 1; }
  local files=()
  while IFS= read -r f || [[ -n $f ]]; do
    [[ -n $f ]] || continue
    if [[ $f != "$top"/* && -n $destdir && $f == "${prefix%/}"/* ]]; then
      # A manifest from before the lines carried DESTDIR names the paths
      # inside it.
      f=$destdir$f
    fi
    if [[ $f != "$top"/* ]]; then
      echo "make uninstall: $f is not under $top; left it" >&2
      continue
    fi
    files+=("$f")
  done <"$manifest"
  for f in "${files[@]}"; do
    [[ -w $(dirname "$f") ]] || {
      echo "make uninstall: cannot write to $(dirname "$f"): use 'sudo $(make_command uninstall)'" >&2
      exit 1
    }
  done
  for f in "${files[@]}"; do
    if owner=$(package_of "$f"); then
      echo "make uninstall: $f belongs to the Debian package $owner; left it ('sudo apt remove $owner' removes it)"
      continue
    fi
    [[ -e $f || -L $f ]] || continue
    rm -f -- "$f" && echo "removed $f"
  done
  rmdir "$(dirname "$manifest")" 2>/dev/null || true
}

case $action in
  check) check ;;
  record) record "${4:?MANIFEST}" "${5:?LIST}" ;;
  remove) remove "${4:?MANIFEST}" ;;
  *) echo "install-manifest.sh: no action $action" >&2; exit 2 ;;
esac

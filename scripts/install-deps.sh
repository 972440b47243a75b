#!/usr/bin/env bash
# Installs the Debian packages vorbix needs. Idempotent: when everything is
# present it only asks dpkg and returns. Without an option: what building the
# vorbix executable needs (make and the compiler included). Each option adds
# one set, and options combine:
#   --demo     the demo's loopback service (`make demo`)
#   --package  what CPack needs for the Debian package (`make package`)
#   --test     the test, bench and lint tools (`make test`, `make bench`, CI;
#              valgrind for bench/start_order.sh)
#   --fuzz     clang and its libFuzzer runtime (`make fuzz`; not needed by CI)
# As a user other than root it installs through sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libfmt-dev libcli11-dev nlohmann-json3-dev libsimdjson-dev libyaml-dev
  libtomlplusplus-dev libcurl4-openssl-dev libboost1.81-dev libssl-dev
  libsqlite3-dev libpcre2-dev libutf8proc-dev libmd4c-dev libspdlog-dev
)
demo=(libcpp-httplib-dev)
package=(file)
test=(
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  hyperfine strace time ccache mold lld valgrind shellcheck pre-commit python3-yaml
)
fuzz=(clang libclang-rt-14-dev)

for option in "$@"; do
  case "$option" in
    --demo) packages+=("${demo[@]}") ;;
    --package) packages+=("${package[@]}") ;;
    --test) packages+=("${test[@]}") ;;
    --fuzz) packages+=("${fuzz[@]}") ;;
    *) echo "install-deps: unknown option $option (--demo, --package, --test, --fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || {
    echo "install-deps: these packages are missing and sudo is not installed; install them as root: ${missing[*]}" >&2
    exit 1
  }
  sudo=(sudo)
fi
as_root=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive)

# apt's own progress (its status lines on descriptor 3) names each package
# as it is unpacked and configured, and a step that takes long (a large
# package unpacks for a while) gets its seconds. On a terminal it is one line
# rewritten in place; elsewhere, as in a log, a line at each tenth of the
# way, the first line of a download (how many files it fetches), and a
# step's seconds at 15 s and each 30 s after. The count of packages comes
# first either way.
tty=0
[[ -t 1 ]] && tty=1
say() { echo "install-deps: $*"; }
# status_text LINE: REPLY the line as shown, TENTH how far (-1: a download).
status_text() {
  local kind package percent message
  IFS=: read -r kind package percent message <<<"$1"
  case "$kind" in
    dlstatus) REPLY="downloading ($message)" ;;
    pmstatus) REPLY=$message ;;
    *) return 1 ;;
  esac
  percent=${percent%%.*}
  printf -v REPLY '  [%3d%%] %s' "${percent:-0}" "$REPLY"
  TENTH=$((${percent:-0} / 10))
  [[ $kind == pmstatus ]] || TENTH=-1
}
show_steps() {
  local chunk buffer="" line="" shown width=0 since=$SECONDS status tenth=-1 report=15
  while :; do
    status=0
    IFS= read -r -t 1 chunk || status=$?
    buffer+=$chunk
    if [[ $status -eq 0 ]]; then
      if status_text "$buffer"; then
        if [[ $tty -eq 0 && $REPLY != "$line" ]] &&
          { [[ $TENTH -lt 0 && $REPLY == *" file 1 of "* ]] || [[ $TENTH -gt $tenth ]]; }; then
          echo "$REPLY"
          [[ $TENTH -lt 0 ]] || tenth=$TENTH
        fi
        [[ $REPLY == "$line" ]] || { line=$REPLY; since=$SECONDS; report=15; }
      fi
      buffer=""
    elif [[ $status -le 128 ]]; then
      break
    fi
    [[ -n $line ]] || continue
    if [[ $tty -eq 0 ]]; then
      ((SECONDS - since < report)) || { echo "$line, $((SECONDS - since)) s"; report=$((report + 30)); }
      continue
    fi
    shown=$line
    ((SECONDS - since < 3)) || shown+=", $((SECONDS - since)) s"
    printf '\r%-*s' "$width" "$shown"
    [[ ${#shown} -gt $width ]] && width=${#shown}
  done
  [[ $width -eq 0 ]] || printf '\r%-*s\r' "$width" ""
}
# Descriptor 3 is opened behind sudo, which closes a caller's descriptors
# above 2.
run_apt() {
  local status=0
  "${as_root[@]}" bash -c 'exec apt-get -o APT::Status-Fd=3 "$@" 3>&1 >/dev/null' apt-get "$@" | show_steps ||
    status=${PIPESTATUS[0]}
  return "$status"
}
# How many packages the install brings, dependencies included, as apt plans
# it (empty where it cannot tell).
planned() {
  apt-get -s -qq install --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true
}
install_missing() {
  local count
  count=$(planned)
  if [[ ${count:-0} -gt ${#missing[@]} ]]; then
    say "installing $count packages: those named above and what they need"
  elif [[ ${#missing[@]} -eq 1 ]]; then
    say "installing 1 package"
  else
    say "installing ${#missing[@]} packages"
  fi
  run_apt install -y -qq --no-install-recommends "${missing[@]}"
}

echo "installing: ${missing[*]}"
# A new system has empty package lists; lists that are only old may lack a
# package or name a version the mirror no longer has, so one failed install
# is retried after an update.
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  say "updating the package lists"
  run_apt update -qq
fi
if ! install_missing; then
  say "updating the package lists and trying again"
  run_apt update -qq
  install_missing
fi
say "done"

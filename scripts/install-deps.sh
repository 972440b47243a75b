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
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

# On a terminal each step is named as apt takes it (its status lines, on one
# line rewritten in place); elsewhere, as in CI, apt stays quiet.
tty=0
[[ -t 1 ]] && tty=1
say() { if [[ $tty -eq 1 ]]; then echo "install-deps: $*"; fi; }
show_steps() {
  local kind package percent message line width=0
  while IFS=: read -r kind package percent message; do
    case "$kind" in
      dlstatus) line="downloading ($message)" ;;
      pmstatus) line=$message ;;
      *) continue ;;
    esac
    line=$(printf '  [%3.0f%%] %s' "$percent" "$line")
    printf '\r%-*s' "$width" "$line"
    [[ ${#line} -gt $width ]] && width=${#line}
  done
  [[ $width -eq 0 ]] || printf '\r%-*s\r' "$width" ""
}
run_apt() {
  if [[ $tty -eq 1 ]]; then
    local status=0
    "${apt[@]}" -o APT::Status-Fd=3 "$@" 3>&1 >/dev/null | show_steps || status=${PIPESTATUS[0]}
    return "$status"
  fi
  "${apt[@]}" "$@" >/dev/null
}

echo "installing: ${missing[*]}"
# A new system has empty package lists; lists that are only old may lack a
# package or name a version the mirror no longer has, so one failed install
# is retried after an update.
if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
  say "updating the package lists"
  run_apt update -qq
fi
say "downloading and installing ${#missing[@]} packages with their dependencies"
if ! run_apt install -y -qq --no-install-recommends "${missing[@]}"; then
  say "updating the package lists and trying again"
  run_apt update -qq
  run_apt install -y -qq --no-install-recommends "${missing[@]}"
fi
say "done"

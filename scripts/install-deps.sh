#!/usr/bin/env bash
# Installs the Debian packages vorbix builds and tests with. Idempotent: when
# everything is present it only asks dpkg and returns. With --fuzz, also
# clang and its libFuzzer runtime for `make fuzz` (not needed by CI).
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libfmt-dev libcli11-dev nlohmann-json3-dev libsimdjson-dev libyaml-dev
  libtomlplusplus-dev libcurl4-openssl-dev libboost1.81-dev libssl-dev
  libsqlite3-dev libpcre2-dev libutf8proc-dev libmd4c-dev libspdlog-dev
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  hyperfine strace time ccache mold lld shellcheck pre-commit
  python3-yaml
)
if [[ "${1:-}" == "--fuzz" ]]; then packages+=(clang libclang-rt-14-dev); fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

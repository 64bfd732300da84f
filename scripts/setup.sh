#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the service
# need, and only those that are missing. Uses sudo when not running as root.
set -euo pipefail

# dpkg-dev and file: `make package` (CPack runs dpkg-shlibdeps, which needs
# both); libsystemd-dev: the service's readiness notice (sd_notify); clang: the
# thread-safety check of make test; ccache: the compiler cache the builds use;
# systemd: systemd-analyze, which the package test checks the units with.
packages=(
  g++ cmake ninja-build make pkg-config
  libboost-dev libyaml-dev libfmt-dev libexpected-dev nlohmann-json3-dev libxxhash-dev
  libespeak-ng-dev espeak-ng-data sox libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  curl dpkg-dev file ccache systemd
)
# Extra tools for `make bench` and `make fuzz`.
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light haproxy libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

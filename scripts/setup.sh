#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and running the service
# need, and only those that are missing. Uses sudo when not running as root.
set -euo pipefail

# dpkg-dev and file: `make package` (CPack runs dpkg-shlibdeps, which needs
# both); libsystemd-dev: the service's readiness notice (sd_notify); clang: the
# thread-safety check of make test; ccache: the compiler cache the builds use;
# chromium, chromium-driver and python3-selenium: the test of the browser page
# (a real headless browser driven by WebDriver); nettle-dev: SHA-256 for the
# audio cache.
# lintian, systemd (systemd-analyze), prometheus (promtool) and haproxy: make
# test checks the package with Debian's lintian, the units' hardening with
# systemd-analyze, the metrics page with promtool and the balancer recipes
# with haproxy -c. The prometheus and haproxy packages bring their daemons
# too, which their maintainer scripts start where systemd runs:
# `systemctl disable --now prometheus haproxy` if they are not wanted.
packages=(
  g++ cmake ninja-build make pkg-config
  libboost-dev libyaml-dev libfmt-dev libexpected-dev nlohmann-json3-dev libxxhash-dev nettle-dev
  libespeak-ng-dev espeak-ng-data sox libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  curl dpkg-dev file ccache
  chromium chromium-driver python3 python3-selenium
  lintian systemd prometheus haproxy
)
# Node.js and npm run the OpenAPI linter (tools/). A Node.js from elsewhere
# (it brings its own npm) is kept; only a machine without npm gets Debian's.
command -v npm >/dev/null || packages+=(nodejs npm)
# Extra tools for `make bench` and `make fuzz`.
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light libclang-rt-14-dev)
fi
# The boot of the package under systemd (make systemd-test): a Debian root
# made with debootstrap, booted with systemd-nspawn.
if [[ "${1:-}" == "--systemd-test" ]]; then
  packages+=(debootstrap systemd-container)
fi

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
install_missing

# The OpenAPI linter (@redocly/cli) from the npm registry, into tools/node_modules
# (ignored by git), exactly as tools/package-lock.json records it; again only
# when the lock file has changed since the last install.
tools="$(dirname "$0")/../tools"
if [[ ! -x "$tools/node_modules/.bin/redocly" || "$tools/package-lock.json" -nt "$tools/node_modules/.package-lock.json" ]]; then
  echo "Installing the OpenAPI linter into tools/node_modules"
  npm ci --prefix "$tools" --no-audit --no-fund --loglevel=error
fi

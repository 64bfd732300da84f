#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that are missing, and only those. Uses sudo when
# not running as root.
#   scripts/setup.sh                 what building and running the service needs
#   scripts/setup.sh --test          and what make test needs (make test runs it)
#   scripts/setup.sh --package       and what make package needs
#   scripts/setup.sh --bench         and what make bench and make fuzz need
#   scripts/setup.sh --systemd-test  and what make systemd-test needs
# No service is started or enabled by it: packages install with a policy-rc.d
# that refuses every start, and a unit their install enabled is disabled
# again (prometheus and haproxy bring daemons; make test needs only their
# promtool and haproxy -c).
set -euo pipefail

# Building and running: the compiler and build tools, the libraries the
# service links (libxml2-dev: pronunciation lexicons and SSML; nettle-dev:
# SHA-256 for the audio cache; libsystemd-dev: the readiness notice), the
# bundled engine (espeak-ng), the Flite engine (flite1-dev: Flite and its
# English voices), sox (the recoding step) with libsox-fmt-mp3
# (its MP3 writer, LAME), libsox-dev (the same recoding in the service's own
# process, recoder: builtin), opus-tools (opusenc writes Ogg Opus answers, which
# sox cannot; the tests read them back with opusinfo and opusdec), ccache
# (the compiler cache the builds use), dpkg-dev (dpkg-buildflags: Debian's
# hardening flags, which every build uses) and curl (the README's requests).
packages=(
  g++ cmake ninja-build make pkg-config ccache dpkg-dev
  libboost-dev libyaml-dev libfmt-dev libexpected-dev nlohmann-json3-dev libxxhash-dev libxml2-dev nettle-dev
  libespeak-ng-dev espeak-ng-data flite1-dev sox libsox-fmt-mp3 libsox-dev opus-tools libsystemd-dev
  curl
)
# file: CPack runs dpkg-shlibdeps (dpkg-dev), which needs it.
package_tools=(file)
npm_tools=false
case "${1:-}" in
  "") ;;
  --test)
    # GoogleTest and Google Benchmark (the tests and the benchmarks' own
    # checks); clang: the thread-safety check; chromium, chromium-driver,
    # python3-selenium: the page in a real headless browser; lintian,
    # systemd (systemd-analyze), prometheus (promtool), haproxy (haproxy -c):
    # the package, the units' hardening, the metrics page and the balancer
    # recipes checked with Debian's own tools; Node.js and npm: the OpenAPI
    # linter and the OpenAI client library (tools/). A Node.js from
    # elsewhere (it brings its own npm) is kept.
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang "${package_tools[@]}"
      chromium chromium-driver python3 python3-selenium lintian systemd prometheus haproxy)
    command -v npm >/dev/null || packages+=(nodejs npm)
    npm_tools=true
    ;;
  --package) packages+=("${package_tools[@]}") ;;
  # haproxy: the balancing benchmarks; clang and its runtime: make fuzz;
  # pocketsphinx and its US English model: the intelligibility benchmark.
  --bench) packages+=(libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light haproxy clang libclang-rt-14-dev
    pocketsphinx pocketsphinx-en-us) ;;
  # A Debian root made with debootstrap, booted with systemd-nspawn.
  --systemd-test) packages+=("${package_tools[@]}" debootstrap systemd-container) ;;
  *) echo "usage: scripts/setup.sh [--test|--package|--bench|--systemd-test]" >&2; exit 2 ;;
esac

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# Read from the unit files themselves (--root=/), so that it works where no
# systemd runs (a container, a chroot) as well.
enabled_units() {
  command -v systemctl >/dev/null || return 0
  systemctl --root=/ list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{print $1}' | sort
}

# Where no policy-rc.d is in place, one that refuses every start stays there
# for the install and goes after it.
policy=/usr/sbin/policy-rc.d
own_policy=false
remove_policy() {
  if $own_policy; then "${sudo[@]}" rm -f "$policy"; fi
}
trap remove_policy EXIT

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0

  echo "Installing: ${missing[*]}"
  local before
  before=$(enabled_units)
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\n# Left by tts scripts/setup.sh while it installs: no service starts.\nexit 101\n' |
      "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    own_policy=true
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  remove_policy
  own_policy=false
  # What the install enabled (prometheus.service, haproxy.service, ...) is
  # disabled again: nothing starts at the next boot either.
  local added
  added=$(comm -13 <(echo "$before") <(enabled_units) | grep -v '^$' || true)
  if [[ -n "$added" ]]; then
    echo "Disabling what the install enabled: $(echo $added)"
    local root=(--root=/)
    [[ -d /run/systemd/system ]] && root=()  # a running systemd is told too
    # shellcheck disable=SC2086
    "${sudo[@]}" systemctl "${root[@]}" disable --quiet $added
  fi
}
install_missing

# The OpenAPI linter (@redocly/cli) and the OpenAI client library (openai, which
# the speech API's test drives the service with) from the npm registry, into
# tools/node_modules (ignored by git), exactly as tools/package-lock.json
# records them; again only when the lock file has changed since the last
# install.
tools="$(dirname "$0")/../tools"
if $npm_tools && [[ ! -x "$tools/node_modules/.bin/redocly" || ! -f "$tools/node_modules/openai/package.json" ||
                    "$tools/package-lock.json" -nt "$tools/node_modules/.package-lock.json" ]]; then
  echo "Installing the OpenAPI linter and the OpenAI client library into tools/node_modules"
  npm ci --prefix "$tools" --no-audit --no-fund --loglevel=error
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's two commands as a new user runs them (make bare-test): a bare
# bookworm root (debootstrap --variant=minbase plus systemd and systemd-sysv,
# so that units can be enabled), cached in $BARE_TEST_CACHE/base (default
# var/bare-test; made once: a few minutes, needs Debian's archive). Each run
# copies it, puts a fresh clone of this checkout's HEAD in /root/tts and,
# in the root with systemd-nspawn (not booted; the host's network, for the
# archive):
#   1. scripts/setup.sh && make run: the time until the service answers, a
#      spoken download, the packages it installed and their size;
#   2. with --test: scripts/setup.sh && make test, its time and packages;
#   3. that no unit is enabled that was not enabled before.
# Root only. The figures go to $BARE_TEST_CACHE/report.txt.
#   scripts/bare_root_test.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."
with_test=false
[[ "${1:-}" == "--test" ]] && with_test=true
cache=${BARE_TEST_CACHE:-var/bare-test}
base=$cache/base
work=$cache/run
report=$cache/report.txt
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
port=${BARE_TEST_PORT:-8080}

for tool in debootstrap systemd-nspawn git; do
  command -v "$tool" >/dev/null || { echo "bare_root_test: $tool not found (scripts/setup.sh --systemd-test)"; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "bare_root_test: needs root (debootstrap, systemd-nspawn)"; exit 1; }

run_pid=
cleanup() {
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then
    kill "$run_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$run_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

in_root() {  # timeout command...
  local limit=$1; shift
  timeout "$limit" systemd-nspawn --quiet --register=no --keep-unit -D "$work" --pipe "$@" < /dev/null
}
packages() { dpkg-query --admindir="$work/var/lib/dpkg" -W -f='${Package} ${Installed-Size}\n' | sort; }
enabled() { systemctl --root="$work" list-unit-files --state=enabled --no-legend --no-pager | awk '{print $1}' | sort; }
# The packages that came since $1 (a file of "name size" lines): their count and MiB.
added() {
  local now
  now=$(mktemp)
  packages > "$now"
  comm -13 "$1" "$now" | awk '{n++; kb += $2} END {printf "%d packages, %.0f MiB installed\n", n, kb / 1024}'
  comm -13 "$1" "$now" | awk '{print $1}' | tr '\n' ' '
  echo
  rm -f "$now"
}

mkdir -p "$cache"
if [[ ! -d "$base" ]]; then
  echo "bare_root_test: making $base with debootstrap (a few minutes)"
  rm -rf "$base.new"
  timeout 1800 debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm "$base.new" "$mirror" \
    > "$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log"; echo "bare_root_test: debootstrap failed"; exit 1; }
  mv "$base.new" "$base"
fi
rm -rf "$work"
cp -a --reflink=auto "$base" "$work"
git clone --quiet --no-hardlinks "$PWD" "$work/root/tts"
# Behind a proxy that inspects TLS, the host trusts its certificate
# authority (a local one); the root needs the same to reach the npm registry.
# The root's ca-certificates takes them in when the set-up installs it.
if compgen -G "/usr/local/share/ca-certificates/*.crt" > /dev/null; then
  mkdir -p "$work/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$work/usr/local/share/ca-certificates/"
fi

: > "$report"
say() { echo "$*" | tee -a "$report"; }
before_units=$(mktemp)
before_run=$(mktemp)
enabled > "$before_units"
packages > "$before_run"

# 1. The first command, until the service answers.
started=$(date +%s)
timeout 3600 systemd-nspawn --quiet --register=no --keep-unit -D "$work" --pipe \
  bash -c 'cd /root/tts && time scripts/setup.sh && time make build && exec make run' < /dev/null > "$cache/run.log" 2>&1 &
run_pid=$!
answered=false
while kill -0 "$run_pid" 2>/dev/null; do
  if curl -s -o "$cache/hello.wav" -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' \
      -d '{"CreateAudio":{"type":"download","message":"Hello from a bare root."}}' \
      "http://127.0.0.1:$port/v1/getaudio" 2>/dev/null | grep -q '^200$'; then
    answered=true
    break
  fi
  sleep 2
done
took=$(( $(date +%s) - started ))
cleanup
run_pid=
if ! $answered; then
  tail -n 30 "$cache/run.log"
  echo "bare_root_test: make run did not answer"
  exit 1
fi
say "scripts/setup.sh && make run: answered a spoken download after $took s ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
say "  audio: $(stat -c %s "$cache/hello.wav") bytes, $(head -c 4 "$cache/hello.wav")"
# bash's time lines: the set-up, then the build (its user + sys time is
# what the build costs on an idle machine, whatever else ran beside it).
say "  scripts/setup.sh and the build of make run (real, user, sys): $(grep -E '^(real|user|sys)' "$cache/run.log" | tr -s '\t\n' '  ')"
say "  installed: $(added "$before_run")"

# 2. The second command.
if $with_test; then
  before_test=$(mktemp)
  packages > "$before_test"
  started=$(date +%s)
  status=0
  in_root 7200 sh -c 'cd /root/tts && scripts/setup.sh && make test' > "$cache/test.log" 2>&1 || status=$?
  took=$(( $(date +%s) - started ))
  say "scripts/setup.sh && make test: status $status after $took s"
  say "  installed: $(added "$before_test")"
  grep -E "tests passed|tests failed" "$cache/test.log" | sed 's/^/  /' | tee -a "$report"
  rm -f "$before_test"
  [[ $status -eq 0 ]] || { tail -n 40 "$cache/test.log"; echo "bare_root_test: make test failed"; exit 1; }
fi

# 3. No unit the set-up brought is enabled.
new_units=$(comm -13 "$before_units" <(enabled) | tr '\n' ' ')
rm -f "$before_units" "$before_run"
if [[ -n "${new_units// /}" ]]; then
  say "enabled by the set-up: $new_units"
  echo "bare_root_test: the set-up left units enabled"
  exit 1
fi
say "no unit enabled by the set-up"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package under a running systemd (make systemd-test): a bookworm
# root made with debootstrap --variant=minbase plus systemd, systemd-sysv and
# dbus, cached in var/systemd-test/base (made once: several minutes, needs
# Debian's archive). Each run copies it, installs the package there with dpkg
# while no systemd runs (as when an image is built, so the unit must come up
# enabled), then boots the copy with systemd-nspawn (loopback network only);
# deploy/systemd_check.sh runs inside as a unit, checks the service, an
# instance, the watchdog, the stop, the journal and a purge, and powers off.
#   scripts/systemd_test.sh [BUILD_DIR]   (the package in BUILD_DIR/package)
# Root only. rm -rf var/systemd-test/base makes the root anew.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
cache=var/systemd-test
base=$cache/base
work=$cache/run
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
boot_timeout=${BOOT_TIMEOUT:-600}

for tool in debootstrap systemd-nspawn dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "systemd_test: $tool not found (scripts/setup.sh --systemd-test)"; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "systemd_test: needs root (debootstrap, systemd-nspawn)"; exit 1; }
deb=$(ls -t "$build"/package/tts_*.deb 2>/dev/null | head -n 1 || true)
[[ -n "$deb" ]] || { echo "systemd_test: no $build/package/tts_*.deb (make package first)"; exit 1; }

nspawn_pid=
cleanup() {
  if [[ -n "$nspawn_pid" ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" 2>/dev/null || true  # nspawn halts the container
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Runs a command in a root that is not booted (no systemd as its init).
in_root() {  # root command...
  local root=$1; shift
  timeout 900 systemd-nspawn --quiet --register=no --keep-unit -D "$root" --pipe "$@" < /dev/null
}

started=$(date +%s)
mkdir -p "$cache"
if [[ ! -d "$base" ]]; then
  echo "systemd_test: making $base with debootstrap (several minutes)"
  rm -rf "$base.new"
  timeout 1800 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus \
    bookworm "$base.new" "$mirror" > "$cache/debootstrap.log" 2>&1 \
    || { tail -n 20 "$cache/debootstrap.log"; echo "systemd_test: debootstrap failed"; exit 1; }
  mv "$base.new" "$base"
  echo "systemd_test: root made in $(( $(date +%s) - started )) s"
fi

# The package's dependencies (first of any alternatives), curl, man-db and procps for
# the checks: installed into the cached root when missing.
wanted=(curl man-db procps)
while read -r dep; do
  [[ -n "$dep" ]] && wanted+=("$dep")
done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g')
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query --admindir="$base/var/lib/dpkg" -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "systemd_test: installing into the root: ${missing[*]}"
  in_root "$base" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${missing[*]}" \
    > "$cache/apt.log" 2>&1 || { tail -n 20 "$cache/apt.log"; echo "systemd_test: apt-get failed"; exit 1; }
fi

rm -rf "$work"
cp -a --reflink=auto "$base" "$work"
cp "$deb" "$work/root/tts.deb"

# Installed while no systemd runs, as into an image being built.
in_root "$work" dpkg -i /root/tts.deb > "$cache/dpkg.log" 2>&1 \
  || { cat "$cache/dpkg.log"; echo "systemd_test: dpkg -i failed"; exit 1; }
if [[ ! -L "$work/etc/systemd/system/multi-user.target.wants/tts.service" ]]; then
  echo "systemd_test: FAIL: installed without a running systemd, tts.service is not enabled"
  exit 1
fi
echo "systemd_test: installed $(basename "$deb") offline; tts.service enabled"

# The checks, as a unit that runs once the system is up and then powers off.
install -m 0755 deploy/systemd_check.sh "$work/root/systemd_check.sh"
cat > "$work/etc/systemd/system/tts-check.service" <<'UNIT'
[Unit]
Description=Checks of the tts package
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/root/systemd_check.sh
ExecStopPost=/bin/systemctl poweroff --no-block
StandardOutput=journal+console

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/tts-check.service "$work/etc/systemd/system/multi-user.target.wants/tts-check.service"

echo "systemd_test: booting the root (systemd-nspawn, at most $boot_timeout s)"
booted=$(date +%s)
timeout "$boot_timeout" systemd-nspawn --register=no --keep-unit --private-network -D "$work" -b --console=pipe \
  < /dev/null > "$cache/console.log" 2>&1 &
nspawn_pid=$!
status=0
wait "$nspawn_pid" || status=$?
nspawn_pid=
echo "systemd_test: the container ran $(( $(date +%s) - booted )) s (exit status $status)"

[[ -f "$work/root/result.log" ]] && cat "$work/root/result.log"
if [[ $status -ne 0 || "$(cat "$work/root/result.status" 2>/dev/null)" != pass ]]; then
  echo "systemd_test: FAIL (details: $work/root/detail.log, $cache/console.log)"
  exit 1
fi
echo "systemd_test: passed in $(( $(date +%s) - started )) s"

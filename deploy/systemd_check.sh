#!/bin/bash
# SPDX-License-Identifier: MIT
# The checks of scripts/systemd_test.sh, run as a unit inside the booted
# root where the package was installed before the boot. Writes one line per
# check to /root/result.log ("ok" or "FAIL"), what the commands said to
# /root/detail.log, and "pass" or "fail" to /root/result.status; the unit
# then powers the container off. Every wait has a deadline.
set -u
result=/root/result.log detail=/root/detail.log
for tool in curl pgrep man runuser; do
  command -v "$tool" > /dev/null || { echo "systemd_check: $tool missing" > /dev/console; echo fail > /root/result.status; exit 1; }
done
: > "$result"
: > "$detail"
fails=0
note() { echo "$*" | tee -a "$result" > /dev/console; }
pass() { note "ok   $*"; }
fail() { note "FAIL $*"; fails=$((fails + 1)); }
# expect WHAT COMMAND...: the command's success is the check's.
expect() {
  local what=$1; shift
  echo "== $what: $*" >> "$detail"
  if "$@" >> "$detail" 2>&1; then pass "$what"; else fail "$what"; fi
}
# within SECONDS COMMAND...: until the command succeeds, at most SECONDS.
within() {
  local end=$((SECONDS + $1)); shift
  until "$@" > /dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
listens() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/"; }
# post PORT BODY OUT: the answer's status; the body goes to OUT.
post() {
  curl -sS --max-time 60 -o "$3" -w '%{http_code}' -X POST "http://127.0.0.1:$1/v1/getaudio" \
    -H 'Content-Type: application/json' -d "$2"
}
# speaks PORT: a download with the jingle, recoded to 16 kHz, is a WAV.
speaks() {
  local out
  out=$(mktemp)
  [ "$(post "$1" '{"CreateAudio":{"type":"download","message":"Platform seven.","jingle":true,"rate":16000}}' "$out")" = 200 ] &&
    [ "$(head -c 4 "$out")" = RIFF ] && [ "$(stat -c %s "$out")" -gt 1000 ]
}
prop() { systemctl show -p "$2" --value "$1"; }
journal_since() { journalctl --no-pager -o cat -u "$1" --since "@$2"; }

# Installed before the boot, with no systemd running: enabled all the same.
expect "tts.service enabled although installed without a running systemd" \
  test "$(systemctl is-enabled tts.service)" = enabled
expect "tts.service active after the boot" within 60 systemctl is-active tts.service
expect "tts.service listens on 8080" within 30 listens 8080
expect "tts.service speaks (engine, sox and the jingle under the unit's hardening)" speaks 8080
expect "man tts shows the manual page" sh -c 'man -P cat tts | grep -q "tts-instance"'
expect "man tts-instance shows the manual page" sh -c 'man -P cat tts-instance | grep -q "systemctl enable"'

# An instance, beside the service.
expect "tts-instance a 8081" tts-instance a 8081
expect "tts-instance refuses a port another instance uses" sh -c 'tts-instance b 8081; [ $? -eq 2 ]'
expect "tts@a starts" systemctl enable --now tts@a.service
expect "tts@a listens on 8081" within 30 listens 8081
expect "tts@a speaks" speaks 8081
expect "each unit has its own runtime directory" test -d /run/tts/main -a -d /run/tts/a
expect "stopping tts.service" systemctl stop tts.service
expect "stopping tts.service leaves the instance's runtime directory" test ! -e /run/tts/main -a -d /run/tts/a
expect "tts@a still speaks with tts.service stopped" speaks 8081
expect "starting tts.service again" systemctl start tts.service
expect "tts.service listens again" within 30 listens 8080

# A "file" result in the package's files directory, readable by others.
file_request='{"CreateAudio":{"type":"file","message":"Readable.","path":"/var/lib/tts/files/hello.wav"}}'
expect "a file request writes /var/lib/tts/files/hello.wav" \
  test "$(post 8080 "$file_request" /dev/null)" = 200
expect "the file result has mode 0644 (output_file_mode)" test "$(stat -c %a /var/lib/tts/files/hello.wav)" = 644
expect "another user reads the file result" \
  test "$(runuser -u nobody -- head -c 4 /var/lib/tts/files/hello.wav)" = RIFF

# The watchdog: WATCHDOG=1 from the I/O loop keeps a live service running;
# a stopped (wedged) one is killed and started again. A drop-in shortens the
# times for the test.
expect "tts.service has WatchdogSec=20s" test "$(prop tts.service WatchdogUSec)" = 20s
mkdir -p /etc/systemd/system/tts@a.service.d
printf '[Service]\nWatchdogSec=3s\nTimeoutAbortSec=2s\n' > /etc/systemd/system/tts@a.service.d/watchdog.conf
systemctl daemon-reload
expect "tts@a restarts with WatchdogSec=3s" systemctl restart tts@a.service
expect "tts@a listens again" within 30 listens 8081
pid=$(prop tts@a.service MainPID)
sleep 7
expect "a live instance outlasts its watchdog time twice over" \
  test "$(prop tts@a.service MainPID)" = "$pid" -a "$(prop tts@a.service NRestarts)" = 0
kill -STOP "$pid"
expect "a stopped instance is restarted by the watchdog" \
  within 40 sh -c "[ \"\$(systemctl show -p NRestarts --value tts@a.service)\" -ge 1 ] && systemctl is-active tts@a.service && [ \"\$(systemctl show -p MainPID --value tts@a.service)\" != $pid ]"
expect "the journal tells of the watchdog" sh -c 'journalctl --no-pager -u tts@a.service | grep -q "Watchdog timeout"'
rm -r /etc/systemd/system/tts@a.service.d
systemctl daemon-reload
systemctl restart tts@a.service
expect "tts@a listens after the watchdog test" within 30 listens 8081

# Stop with a request in flight: SIGTERM lets it finish, nothing is left.
since=$(date +%s)
sleep 1
long="The train to Hamburg leaves from platform seven at ten past nine. Please mind the gap between the train and the platform edge."
curl -sS --max-time 60 -o /root/drained.wav -w '%{http_code}' -X POST http://127.0.0.1:8081/v1/getaudio \
  -d "{\"CreateAudio\":{\"type\":\"download\",\"message\":\"$long $long $long\"}}" > /root/drained.code 2>> "$detail" &
curl_pid=$!
expect "the long request has reached tts@a" \
  within 20 sh -c "journalctl --no-pager -o cat -u tts@a.service --since @$since | grep -q 'Received call of type download'"
expect "systemctl stop tts@a" timeout 60 systemctl stop tts@a.service
wait "$curl_pid"
expect "the request in flight was answered in full" \
  sh -c '[ "$(cat /root/drained.code)" = 200 ] && [ "$(head -c 4 /root/drained.wav)" = RIFF ]'
expect "tts@a stopped with success (exit status 0)" \
  test "$(prop tts@a.service Result)" = success -a "$(prop tts@a.service ExecMainStatus)" = 0
expect "no process of tts@a is left" sh -c "! pgrep -u tts -f sox && [ \"\$(pgrep -u tts | wc -l)\" = 1 ]"
journal_since tts@a.service "$since" >> "$detail"
expect "the journal has the drain and a clean end" \
  sh -c "journalctl --no-pager -o cat -u tts@a.service --since @$since | grep -q 'Stopping on SIGTERM' &&
         journalctl --no-pager -o cat -u tts@a.service --since @$since | grep -q 'Deactivated successfully'"
expect "the journal has no kill and no fatal line since" \
  sh -c "! journalctl --no-pager -o cat -u tts@a.service --since @$since | grep -Ei 'killing|sigkill|fatal'"
expect "systemctl status tts.service: active" sh -c 'systemctl status --no-pager tts.service; systemctl is-active tts.service'

# Purge with the service and the enabled instance running: everything stops,
# every unit is disabled and no link is left dangling.
expect "tts@a started for the purge" systemctl start tts@a.service
expect "dpkg --purge tts" dpkg --purge tts
expect "no process of the package is left" within 20 sh -c '! pgrep -u tts'
expect "no dangling unit link is left" sh -c '[ -z "$(find /etc/systemd/system -xtype l)" ]'
expect "no unit of the package is left" \
  sh -c '! systemctl list-unit-files --no-legend "tts.service" "tts@*" | grep . && ! systemctl is-active tts.service tts@a.service'
expect "the state, the logs and the settings are gone" test ! -e /var/lib/tts -a ! -e /var/log/tts -a ! -e /etc/tts

if [ "$fails" -eq 0 ]; then echo pass > /root/result.status; else echo fail > /root/result.status; fi
note "$fails failed"

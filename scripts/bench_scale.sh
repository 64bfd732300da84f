#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Scale-out behind HAProxy with the settings of deploy/haproxy/haproxy.cfg:
# "download" requests per second through the balancer with 1 and with 2
# instances of the service (bundled engine, real sox), then a failover run:
# 2 instances under load, one killed with SIGKILL, counting failed requests.
# Goals: 2 instances give at least 1.7 times one; the failover loses no more
# than the one request the killed instance had in flight.
# Load: wrk, 4 connections. Needs haproxy and wrk (scripts/setup.sh --bench).
# Usage: bench_scale.sh [build] [seconds per rate run]
set -euo pipefail
build=${1:-build}
secs=${2:-15}
failover_secs=20
cd "$(dirname "$0")/.."
root=$PWD
for tool in haproxy wrk curl; do
  command -v "$tool" >/dev/null || { echo "bench_scale: $tool not found (scripts/setup.sh --bench)"; exit 1; }
done
[[ -x "$build/bin/tts" ]] || { echo "bench_scale: no $build/bin/tts (build first)"; exit 1; }

tmp=$(mktemp -d)
declare -A pid_of=()
cleanup() {
  [[ -n "${load_pid:-}" ]] && kill "$load_pid" 2>/dev/null || true
  for p in "${pid_of[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [[ -n "${KEEP:-}" ]] || rm -rf "$tmp"
}
trap cleanup EXIT

source scripts/lib/bench.sh  # free_port

wait_http() {  # url: until it answers 200, at most 20 s
  for _ in $(seq 200); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$1" || true) == 200 ]] && return 0
    sleep 0.1
  done
  echo "bench_scale: $1 did not answer"; exit 1
}

stop() {  # name
  local p=${pid_of[$1]}
  kill -9 "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset "pid_of[$1]"
}

start_instance() {  # name port
  local dir=$tmp/$1
  mkdir -p "$dir/config" "$dir/artifacts" "$dir/var/tmp" "$dir/var/spool" "$dir/var/log"
  cp artifacts/ZQ-JINGLE.wav "$dir/artifacts/"
  cp version.txt "$dir/"
  cat > "$dir/config/config.yaml" <<EOF
host: 127.0.0.1
port: $2
voice: english
tmpdir: var/tmp
logging:
  default_level: info
  stdout_level: info
  log_files:
    - filename: var/log/tts.log
chainmonitoring:
  spool_directory: var/spool
EOF
  printf 'voices:\n  - type: english\n    dictionary: en\n    engine: %s\n' "$root/$build/engines/speech" \
    > "$dir/config/voices.yaml"
  (cd "$dir" && exec "$root/$build/bin/tts" > stdout.log 2>&1) &
  pid_of[$1]=$!
  wait_http "http://127.0.0.1:$2/"
}

start_haproxy() {  # port server-port...
  local port=$1; shift
  local cfg=$tmp/haproxy.cfg n=0
  # The recipe with this run's ports, run in the foreground here: without
  # syslog, chroot, user change and admin socket.
  sed -E -e '/^ *(log \/dev\/log|chroot|stats socket|user|group|daemon)/d' -e '/^ *server /d' -e "s|bind 127.0.0.1:[0-9]*|bind 127.0.0.1:$port|" \
    deploy/haproxy/haproxy.cfg > "$cfg"
  # Its request log, for the failover run's count of requests sent again.
  sed -i 's|^global|global\n    log stdout format raw local0|' "$cfg"
  for p in "$@"; do echo "    server s$((n++)) 127.0.0.1:$p" >> "$cfg"; done
  haproxy -c -q -f "$cfg"
  haproxy -db -f "$cfg" > "$tmp/haproxy.log" 2>&1 &
  pid_of[haproxy]=$!
  wait_http "http://127.0.0.1:$port/"
  sleep 2.5  # the health checks mark every server up
}

cat > "$tmp/post.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"CreateAudio":{"type":"download","message":"The train to Hamburg leaves from platform seven at ten past nine.","rate":16000,"depth":16}}'
EOF

load() {  # port seconds -> wrk output in $tmp/wrk.out
  exec wrk -t2 -c4 -d"${2}s" --timeout 30s -s "$tmp/post.lua" "http://127.0.0.1:$1/v1/getaudio" > "$tmp/wrk.out"
}
rate() { awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out"; }
failed() {  # non-2xx answers plus socket errors
  awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$tmp/wrk.out"
}
total() { awk '/requests in/ {print $1}' "$tmp/wrk.out"; }
# CPU time of the instances and their reaped sox children, in clock ticks.
cpu_ticks() {
  local n=0 p
  for p in "${pid_of[a]}" "${pid_of[b]}"; do
    n=$((n + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$p/stat")))
  done
  echo "$n"
}

echo "bench_scale: $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at start (a shared machine: figures are noisy)"
pa=$(free_port); pb=$(free_port); while [[ $pb == "$pa" ]]; do pb=$(free_port); done
ph=$(free_port); while [[ $ph == "$pa" || $ph == "$pb" ]]; do ph=$(free_port); done
start_instance a "$pa"
start_instance b "$pb"

declare -A rps=()
for n in 1 2; do
  if [[ $n == 1 ]]; then start_haproxy "$ph" "$pa"; else start_haproxy "$ph" "$pa" "$pb"; fi
  (load "$ph" 3)  # warm-up
  before=$(cpu_ticks)
  (load "$ph" "$secs")
  cpu_ms=$(awk -v t=$(($(cpu_ticks) - before)) -v hz="$(getconf CLK_TCK)" -v n="$(total)" \
    'BEGIN {printf "%.0f", n ? t * 1000 / hz / n : 0}')
  rps[$n]=$(rate)
  printf 'bench_scale: %d instance(s): %s requests/s (%s requests in %ss, %s failed; %s ms CPU per request, service and sox)\n' \
    "$n" "${rps[$n]}" "$(total)" "$secs" "$(failed)" "$cpu_ms"
  stop haproxy
done
ratio=$(awk -v a="${rps[1]}" -v b="${rps[2]}" 'BEGIN {printf "%.2f", b / a}')
verdict=$(awk -v r="$ratio" 'BEGIN {print (r >= 1.7 ? "goal met" : "goal missed")}')
echo "bench_scale: 2 instances give ${ratio}x one (goal >= 1.7x: $verdict)"

# Failover: instance a killed a quarter into the run; haproxy sends its
# in-flight request and the ones refused until its health check fails again
# to b (retry-on, redispatch).
start_haproxy "$ph" "$pa" "$pb"
(load "$ph" "$failover_secs") &
load_pid=$!  # wrk itself
sleep $((failover_secs / 4))
stop a
wait "$load_pid"
fails=$(failed)
verdict=$([[ $fails -le 1 ]] && echo "goal met" || echo "goal missed")
# haproxy's log marks a request sent again to another server with "+N".
resent=$(grep -cE '/\+[0-9]+ [0-9]+/[0-9]+ "' "$tmp/haproxy.log" || true)
printf 'bench_scale: failover: instance killed (SIGKILL) after %ss of %ss: %s requests, %s failed, %s sent again to the other instance (goal <= 1 failed, its in-flight one: %s)\n' \
  "$((failover_secs / 4))" "$failover_secs" "$(total)" "$fails" "$resent" "$verdict"

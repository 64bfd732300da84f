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
recipe=deploy/haproxy/haproxy.cfg
source scripts/lib/bench.sh  # bench_workdir, free_port, wait_port
source scripts/lib/balancer.sh  # haproxy, wrk and the build there; start_instance, start_haproxy, ...
bench_workdir

instance_yaml='logging:
  default_level: info
  stdout_level: info
  log_files:
    - filename: var/log/tts.log'

cat > "$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"CreateAudio":{"type":"download","message":"The train to Hamburg leaves from platform seven at ten past nine.","rate":16000,"depth":16}}'
EOF

load() { wrk_load "$1" "$2" "$work/post.lua"; }

echo "bench_scale: $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at start (a shared machine: figures are noisy)"
pa=$(free_port); pb=$(free_port); while [[ $pb == "$pa" ]]; do pb=$(free_port); done
ph=$(free_port); while [[ $ph == "$pa" || $ph == "$pb" ]]; do ph=$(free_port); done
start_instance a "$pa" "$instance_yaml"
start_instance b "$pb" "$instance_yaml"

declare -A rps=()
for n in 1 2; do
  if [[ $n == 1 ]]; then start_haproxy "$recipe" "$ph" "$pa"; else start_haproxy "$recipe" "$ph" "$pa" "$pb"; fi
  (load "$ph" 3)  # warm-up
  before=$(cpu_ticks a b)
  (load "$ph" "$secs")
  cpu_ms=$(awk -v t=$(($(cpu_ticks a b) - before)) -v hz="$(getconf CLK_TCK)" -v n="$(total)" \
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
start_haproxy "$recipe" "$ph" "$pa" "$pb"
(load "$ph" "$failover_secs") &
load_pid=$!
sleep $((failover_secs / 4))
stop a
wait "$load_pid"
fails=$(failed)
verdict=$([[ $fails -le 1 ]] && echo "goal met" || echo "goal missed")
printf 'bench_scale: failover: instance killed (SIGKILL) after %ss of %ss: %s requests, %s failed, %s sent again to the other instance (goal <= 1 failed, its in-flight one: %s)\n' \
  "$((failover_secs / 4))" "$failover_secs" "$(total)" "$fails" "$(resent)" "$verdict"

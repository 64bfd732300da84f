#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cache-aware balancing. Instances with the audio cache on behind HAProxy,
# under a skewed workload (bench/zipf_post.lua: 500 distinct announcements,
# Zipf s=1.1, 4 clients), each variant from cold caches: a warm-up, then a
# measured run giving the cache hit rate (from the instances' logs) and the
# requests per second (wrk):
#   1 instance                    the hit rate to match
#   2 instances, leastconn        deploy/haproxy/haproxy.cfg
#   2 instances, hashing          deploy/haproxy/haproxy-cache.cfg
# then a failover run through the hashing variant: one instance killed with
# SIGKILL a quarter into the run, counting failed answers. Bundled engine
# (espeak-ng), real sox. Goals: hashing's hit rate within 5 points of one
# instance's, its requests per second at least leastconn's, no failed answer
# in the failover beyond the one the killed instance had in flight. The CPU
# time per request (service and sox) is given too: on a machine shared with
# other work the requests per second vary from run to run, the CPU time much
# less.
# Needs haproxy and wrk (scripts/setup.sh --bench).
# Usage: bench_balance.sh [build] [seconds measured] [seconds of warm-up]
set -euo pipefail
build=${1:-build}
secs=${2:-30}
warm=${3:-15}
failover_secs=20
cd "$(dirname "$0")/.."
source scripts/lib/bench.sh  # bench_workdir, free_port, wait_port
source scripts/lib/balancer.sh  # haproxy, wrk and the build there; start_instance, start_haproxy, ...
bench_workdir

# Debug lines tell the cache hits ("served from the cache").
instance_yaml='cache:
  directory: var/cache
logging:
  default_level: debug
  stdout_level: error
  log_files:
    - filename: var/log/tts.log'
load() { wrk_load "$1" "$2" bench/zipf_post.lua 4; }
count() {  # text name...: lines of the instances' logs with text
  local n=0 name
  for name in "${@:2}"; do n=$((n + $(grep -c "$1" "$work/$name/var/log/tts.log" || true))); done
  echo "$n"
}

echo "bench_balance: $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at start (a shared machine: figures are noisy)"
ph=$(free_port)
declare -A hit_rate=() rps=()
run=0
variant() {  # label recipe instances
  local label=$1 recipe=$2 n=$3 names=() ports=() i
  run=$((run + 1))
  for ((i = 0; i < n; i++)); do
    names+=("r${run}i$i")
    local p; p=$(free_port); while [[ $p == "$ph" || " ${ports[*]} " == *" $p "* ]]; do p=$(free_port); done
    ports+=("$p")
    start_instance "${names[$i]}" "$p" "$instance_yaml"
  done
  start_haproxy "$recipe" "$ph" "${ports[@]}"
  load "$ph" "$warm"
  local calls0 hits0 cpu0
  calls0=$(count "Received call of type" "${names[@]}")
  hits0=$(count "served from the cache" "${names[@]}")
  cpu0=$(cpu_ticks "${names[@]}")
  load "$ph" "$secs"
  local cpu_ms
  cpu_ms=$(awk -v t=$(($(cpu_ticks "${names[@]}") - cpu0)) -v hz="$(getconf CLK_TCK)" -v n="$(total)" \
    'BEGIN {printf "%.1f", n ? t * 1000 / hz / n : 0}')
  local calls=$(( $(count "Received call of type" "${names[@]}") - calls0 ))
  local hits=$(( $(count "served from the cache" "${names[@]}") - hits0 ))
  ((calls > 0)) || { echo "bench_balance: no calls logged"; exit 1; }
  hit_rate[$label]=$(awk -v h="$hits" -v c="$calls" 'BEGIN {printf "%.1f", 100 * h / c}')
  rps[$label]=$(rate)
  printf 'bench_balance: %-22s hit rate %5s%%  %7s requests/s  %5s ms CPU per request  (%s requests in %ss after %ss of warm-up, %s failed)\n' \
    "$label" "${hit_rate[$label]}" "${rps[$label]}" "$cpu_ms" "$(total)" "$secs" "$warm" "$(failed)"
  stop haproxy
  last_names=("${names[@]}") last_ports=("${ports[@]}")
  if [[ $label != hashing ]]; then for i in "${names[@]}"; do stop "$i"; done; fi
}

variant "1 instance" deploy/haproxy/haproxy.cfg 1
variant "2 instances leastconn" deploy/haproxy/haproxy.cfg 2
variant hashing deploy/haproxy/haproxy-cache.cfg 2

gap=$(awk -v a="${hit_rate[1 instance]}" -v b="${hit_rate[hashing]}" 'BEGIN {printf "%.1f", a - b}')
verdict=$(awk -v g="$gap" -v h="${rps[hashing]}" -v l="${rps[2 instances leastconn]}" \
  'BEGIN {print (g <= 5 && h >= l ? "goal met" : "goal missed")}')
echo "bench_balance: hashing: hit rate ${gap} points below one instance's, ${rps[hashing]} against ${rps[2 instances leastconn]} requests/s with leastconn (goal <= 5 points and >= leastconn: $verdict)"

# Failover through the hashing variant, its instances warm: the first one
# killed a quarter into the run; its requests go to the other (retry-on,
# redispatch, then the ring without it).
start_haproxy deploy/haproxy/haproxy-cache.cfg "$ph" "${last_ports[@]}"
load "$ph" "$failover_secs" &
load_pid=$!
sleep $((failover_secs / 4))
stop "${last_names[0]}"
wait "$load_pid"
fails=$(failed)
verdict=$([[ $fails -le 1 ]] && echo "goal met" || echo "goal missed")
printf 'bench_balance: failover (hashing): instance killed (SIGKILL) after %ss of %ss: %s requests, %s failed, %s sent again to the other instance (goal <= 1 failed, its in-flight one: %s)\n' \
  "$((failover_secs / 4))" "$failover_secs" "$(total)" "$fails" "$(resent)" "$verdict"

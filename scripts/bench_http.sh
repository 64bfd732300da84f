#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Load benchmark of the liveness page: the service and nginx serve the same
# 29-byte page on loopback and wrk measures both in one run, at 64 kept-alive
# connections. Prints requests per second and p99 latency of each, and the
# service's share of nginx's requests per second (target: at least 0.75).
# Usage: bench_http.sh [build] ; environment: BENCH_HTTP_CONNECTIONS (64),
# BENCH_HTTP_DURATION (10s), BENCH_HTTP_THREADS (wrk threads, 2),
# BENCH_HTTP_ROUNDS (alternating rounds, best kept, 3).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "$build" && pwd)
connections=${BENCH_HTTP_CONNECTIONS:-64}
duration=${BENCH_HTTP_DURATION:-10s}
threads=${BENCH_HTTP_THREADS:-2}
rounds=${BENCH_HTTP_ROUNDS:-3}

nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in wrk "$nginx" "$build/bin/tts" "$build/engines/test/AcaTTS.64.so"; do
  if [[ ! -x "$tool" && ! -f "$tool" ]] && ! command -v "$tool" >/dev/null; then
    echo "bench_http: $tool is missing (make bench installs wrk and nginx-light)" >&2
    exit 1
  fi
done

source scripts/lib/bench.sh
bench_workdir

# The service, in a working directory of its own, logging only errors.
tts_port=$(free_port)
mkdir -p "$work/tts/config" "$work/tts/artifacts" "$work/tts/spool" "$work/tts/tmp"
cat >"$work/tts/config/config.yaml" <<YAML
host: 127.0.0.1
port: $tts_port
voice: english
tmpdir: $work/tts/tmp
logging:
  default_level: error
  stdout_level: error
chainmonitoring:
  spool_directory: $work/tts/spool
YAML
cat >"$work/tts/config/voices.yaml" <<YAML
voices:
  - type: english
    dictionary: en
    engine: $build/engines/test
YAML
echo bench >"$work/tts/version.txt"
(cd "$work/tts" && exec "$build/bin/tts" >"$work/tts/out.log" 2>&1) &
pids+=($!)
wait_port "$tts_port"

# nginx with the same page.
nginx_port=$(free_port)
while [[ "$nginx_port" == "$tts_port" ]]; do nginx_port=$(free_port); done
mkdir -p "$work/nginx"
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" "$root/bench/http_nginx.conf" >"$work/nginx/nginx.conf"
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
pids+=($!)
wait_port "$nginx_port"

for port in "$tts_port" "$nginx_port"; do
  body=$(curl -s "http://127.0.0.1:$port/")
  if [[ "$body" != "<h1>TTS Service is Alive</h1>" ]]; then
    echo "bench_http: port $port answers \"$body\"" >&2
    exit 1
  fi
done

# One wrk measurement: prints "<requests/s> <p99 in ms>".
measure() {
  local out rps p99
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1/")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}; print v}' <<<"$out")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "bench_http: wrk reported errors on port $1:" >&2
    echo "$out" >&2
  fi
  echo "$rps $p99"
}

# Warm both up, then alternate rounds and keep each server's best.
wrk -t"$threads" -c"$connections" -d2s "http://127.0.0.1:$tts_port/" >/dev/null
wrk -t"$threads" -c"$connections" -d2s "http://127.0.0.1:$nginx_port/" >/dev/null
best_tts="0 0"
best_nginx="0 0"
for round in $(seq "$rounds"); do
  tts=$(measure "$tts_port")
  ngx=$(measure "$nginx_port")
  echo "round $round: service ${tts% *} req/s (p99 ${tts#* } ms), nginx ${ngx% *} req/s (p99 ${ngx#* } ms)"
  awk -v a="${tts% *}" -v b="${best_tts% *}" 'BEGIN {exit !(a > b)}' && best_tts=$tts
  awk -v a="${ngx% *}" -v b="${best_nginx% *}" 'BEGIN {exit !(a > b)}' && best_nginx=$ngx
done

printf '%-8s %12s %10s\n' "server" "requests/s" "p99 ms"
printf '%-8s %12s %10s\n' "service" "${best_tts% *}" "${best_tts#* }"
printf '%-8s %12s %10s\n' "nginx" "${best_nginx% *}" "${best_nginx#* }"
awk -v a="${best_tts% *}" -v b="${best_nginx% *}" -v c="$connections" \
  'BEGIN {printf "service / nginx requests per second at %d connections: %.2f (target >= 0.75)\n", c, a / b}'

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Hostile clients against the service, in one run:
# 1. 20,000 connections that trickle a request header, one byte a second,
#    reopened whenever the service closes them (two generator processes, each
#    with an open-file limit of its own), while a prober asks for the liveness
#    page 20 times a second on new connections (goal: p99 under 1 s, none
#    failed) and one audio download is made (goal: it succeeds).
# 2. The service's resident memory with 12 audio requests of 60 MB each
#    waiting in its queue behind a slow one (goal: under 60 MB).
# Usage: bench_limits.sh [build] ; environment: BENCH_TRICKLE_CONNECTIONS
# (20000), BENCH_TRICKLE_SECONDS (probing time, 20).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
build=$(cd "$build" && pwd)
connections=${BENCH_TRICKLE_CONNECTIONS:-20000}
seconds=${BENCH_TRICKLE_SECONDS:-20}

source scripts/lib/bench.sh
require_tools "$build/bin/tts" "$build/bench/trickle_bench" "$build/engines/test/AcaTTS.64.so" curl
bench_workdir

# Starts the service in $work/$1 on port $2, the test engine's Write
# delayed by $3 ms; sets tts_pid.
start_service() {
  start_test_service "$1" "$2" "" "TTS_TEST_ENGINE_DELAY_MS=$3"
}

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

download='{"CreateAudio":{"type":"download","message":"Hello during the flood."}}'

# --- 1. trickling connections ------------------------------------------------
port=$(free_port)
start_service flood "$port" 0
per_process=$(((connections + 1) / 2))
hold=$((seconds + 40))
"$build/bench/trickle_bench" trickle "$port" "$per_process" "$hold" >"$work/trickle1.log" &
pids+=($!)
"$build/bench/trickle_bench" trickle "$port" "$((connections - per_process))" "$hold" >"$work/trickle2.log" &
pids+=($!)
# Until the service holds as many connections as it will.
for _ in $(seq 30); do
  sleep 1
  held=$(($(ls /proc/"$tts_pid"/fd | wc -l)))
  [[ $held -ge 18000 ]] && break
done
echo "service: $held descriptors open, $(rss_mb "$tts_pid") MB resident, under $connections trickling connections"

"$build/bench/trickle_bench" probe "$port" "$seconds" 20 >"$work/probe.log" &
probe_pid=$!
pids+=("$probe_pid")
sleep $((seconds / 2))
start=$(date +%s%N)
if status=$(curl -sS -m 30 -o "$work/speech.wav" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d "$download" "http://127.0.0.1:$port/v1/getaudio") && [[ "$status" == 200 ]] &&
  [[ "$(head -c 4 "$work/speech.wav")" == RIFF ]]; then
  echo "download during the flood: 200, $(stat -c %s "$work/speech.wav") bytes in $((($(date +%s%N) - start) / 1000000)) ms"
else
  echo "download during the flood: FAILED (status ${status:-none})"
fi
wait "$probe_pid"
cat "$work/probe.log"
echo "service: $(ls /proc/"$tts_pid"/fd | wc -l) descriptors open at the end, $(rss_mb "$tts_pid") MB resident"
kill "${pids[1]}" "${pids[2]}" 2>/dev/null || true
wait "${pids[1]}" "${pids[2]}" 2>/dev/null || true
cat "$work/trickle1.log" "$work/trickle2.log"
kill "$tts_pid"
wait "$tts_pid" 2>/dev/null || true

# --- 2. queued 60 MB requests ------------------------------------------------
port=$(free_port)
start_service queue "$port" 20000
python3 - "$work/big.json" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write('{"CreateAudio":{"type":"download","message":"queued","padding":"')
    f.write("x" * (60 * 1000 * 1000))
    f.write('"}}')
PY
idle=$(rss_mb "$tts_pid")
# The first request holds the worker (the engine takes 20 s); the others queue.
curl -sS -m 120 -o /dev/null -X POST -d "$download" "http://127.0.0.1:$port/v1/getaudio" &
pids+=($!)
for i in $(seq 12); do
  curl -sS -m 120 -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary @"$work/big.json" \
    "http://127.0.0.1:$port/v1/getaudio" &
  pids+=($!)
  # One body at a time, so that what is measured is the queue, not uploads.
  for _ in $(seq 300); do
    [[ $(grep -c "Received call of type download" "$work/queue/out.log") -gt $i ]] && break
    sleep 0.1
  done
done
sleep 1
peak=$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$tts_pid/status")
echo "service with 12 queued 60 MB requests: $(rss_mb "$tts_pid") MB resident (idle $idle MB, peak $peak MB while reading one; goal under 60 MB)"

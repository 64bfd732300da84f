#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Stalled and slow readers against the service (not part of `make test` or
# `make bench`): 40 clients read half of a 6.6 MB download and stop, 100
# clients read the same download at 2, 4, 8, 16 and 32 KiB/s, and for
# BENCH_PROBE_SECONDS (60) new clients ask for the liveness page and for
# short downloads. Goals: no reader is cut (all read at or above the
# minimum send rate of 1 KiB/s), every other client is answered within 1 s,
# and the kernel's TCP memory (/proc/net/sockstat, both ends on loopback)
# stays under
#   140 connections x (send_buffer_in_kb 256 KiB + one 64 KiB segment beyond
#   it + the client's 64 KiB receive buffer, which the kernel accounts
#   twice) = 61.25 MiB
# with no orphaned socket left afterwards. (Before the send buffer was
# bounded and progress measured by acknowledgements: 474 MiB, and 71 of the
# readers cut without a word.)
# Usage: probe_stalled_readers.sh [build]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
build=$(cd "$build" && pwd)
seconds=${BENCH_PROBE_SECONDS:-60}

source scripts/lib/bench.sh
require_tools "$build/bin/tts" "$build/bench/stall_probe" "$build/engines/test/AcaTTS.64.so" sox
bench_workdir

port=$(free_port)
dir=$work/service
mkdir -p "$dir/cache"
# 4300 ms of the test engine's tone is 6.6 MB at 384 kHz and 32 bits; the
# cache makes it once for all 140 clients.
start_test_service service "$port" "cache:
  directory: $dir/cache" TTS_TEST_ENGINE_WAV_MS=4300

status=0
"$build/bench/stall_probe" "$port" 40 100 "$seconds" 61.25 || status=$?
echo "service: $(grep -c 'Cut the connection' "$dir/out.log" || true) connections cut"
grep 'Cut the connection' "$dir/out.log" | head -5 || true
exit "$status"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The soak: one service under mixed load from several clients (downloads and
# files with every option, cache hits and misses, ranges, conditions, refused
# and malformed requests, aborted connections, a slow reader, hostile
# connections) for MINUTES (default 30), sampled every 10 s: resident
# memory, open descriptors, threads, scratch and temporary files, the call
# counters against what the clients saw, the liveness page. Prints a summary
# with a verdict per goal and exits 1 when one is missed. Not run by
# `make bench` (scripts/bench.sh): it takes half an hour; run it on a quiet
# machine.
# Usage: bench_soak.sh [minutes] [build]
set -euo pipefail
minutes=${1:-30}
build=${2:-build}
cd "$(dirname "$0")/.."
exec "$build/bench/soak_bench" "$minutes"

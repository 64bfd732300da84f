#!/usr/bin/env bash
# The audio cache's own costs: a hit, a miss, the first hit after a start,
# storing an entry and placing one at a client's path. The scratch
# directories follow TMPDIR: point it at the disk the cache will live on.
# Usage: bench_cache.sh [build]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/cache_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.3

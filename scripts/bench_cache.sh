#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The audio cache: through the service, a repeated and a first 20-word
# download with the cache on against the cache off; then the cache's own
# costs (a hit, a miss, the first hit after a start, storing an entry,
# placing one at a client's path). The scratch directories follow TMPDIR:
# point it at the disk the cache will live on.
# Usage: bench_cache.sh [build] [rounds]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/cache_service_bench" "${2:-40}"
"$build/bench/cache_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.3

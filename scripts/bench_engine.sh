#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bundled speech engine alone: synthesis time of a twenty-word sentence
# (median of 15 runs) and its real-time factor. Usage: bench_engine.sh [build]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/engine_bench" --benchmark_repetitions=15 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cost of one log line to standard output and one rotating JSON log file
# (target: well under 10 microseconds), plus the formatters alone.
# Usage: bench_logging.sh [build]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/logging_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5

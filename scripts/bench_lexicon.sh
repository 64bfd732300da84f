#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Pronunciation lexicons: loading a lexicon of 10,000 entries (target: under
# 100 ms) and the text for the engine of a 100-word message with it against
# without it (target: at most 50 microseconds more), plain and SSML.
# Usage: bench_lexicon.sh [build]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/lexicon_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.3

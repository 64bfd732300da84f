#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Several voices in one service: throughput of two voices (of different
# engine libraries, and of one library) against one under concurrent clients,
# resident memory per extra voice, start-up time with all repository voices.
# Usage: bench_voices.sh [build] [requests per run]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/voices_bench" "${2:-48}"

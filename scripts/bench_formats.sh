#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The answer formats through the service: per format, the time a 20-word
# download adds to the WAV answer's, and the answer's size against the WAV's;
# once with each recoder (the sox program, then libsox in the service).
# Usage: bench_formats.sh [build] [rounds]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/format_bench" "${2:-20}" sox
"$build/bench/format_bench" "${2:-20}" builtin

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A "download" request through the service against the same work done
# directly (bundled engine, then sox), and the service's memory: idle, peak
# after 200 requests, with 1,000 idle keep-alive connections.
# Usage: bench_audio.sh [build] [pairs]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/audio_bench" "${2:-40}"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The recode step by the sox program against libsox in the service's own
# process: CPU of the recoding and of a 20-word request, and requests per
# second of one instance with 2 clients.
# Usage: bench_recode.sh [build] [requests] [seconds]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
"$build/bench/recode_bench" "${2:-60}" "${3:-8}"

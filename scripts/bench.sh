#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every benchmark script (scripts/bench_*.sh) against the build in $1.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for b in scripts/bench_*.sh; do
  [[ -e "$b" ]] || continue
  echo "== $b"
  bash "$b" "$build"
done

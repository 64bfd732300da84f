#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every benchmark script (scripts/bench_*.sh) against the build in $1,
# but the half-hour soak (scripts/bench_soak.sh), which runs on its own.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for b in scripts/bench_*.sh; do
  [[ -e "$b" ]] || continue
  [[ "$b" == scripts/bench_soak.sh ]] && continue
  echo "== $b"
  bash "$b" "$build"
done

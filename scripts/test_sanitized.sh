#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build directory and runs every test but the slow ones there.
# Any sanitizer report ends the process that made it, so the test fails.
#   scripts/test_sanitized.sh [--build-only] [BUILD_DIR]
#                                 (default build-asan; JOBS=2)
# Tests that cannot run under the sanitizers carry the ctest label
# "no_sanitizer" (say why next to the label).
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [[ "${1:-}" == "--build-only" ]]; then
  build_only=true
  shift
fi
build=${1:-build-asan}
jobs=${JOBS:-2}
source scripts/lib/sanitizers.sh

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O0 -g1: about a third less compile time than -O1, stacks with line numbers.
flags=$sanitizer_flags
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DTTS_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Sanitized -DTTS_DEB_BUILDFLAGS=OFF \
  -DCMAKE_CXX_FLAGS_SANITIZED="-O0 -g1" -DCMAKE_C_FLAGS_SANITIZED="-O0 -g1" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags"
cmake --build "$build" -j "$jobs"
$build_only && exit 0

status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -LE 'slow|no_sanitizer' || status=$?
scripts/skipped.sh "$build"
exit $status

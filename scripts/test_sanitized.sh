#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build directory and runs every test but the slow ones there.
# Any sanitizer report ends the process that made it, so the test fails.
#   scripts/test_sanitized.sh [BUILD_DIR]    (default build-asan; JOBS=2)
# Tests that cannot run under the sanitizers carry the ctest label
# "no_sanitizer" (say why next to the label).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
jobs=${JOBS:-2}

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O0 -g1: about a third less compile time than -O1, stacks with line numbers.
cmake -S . -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Sanitized -DTTS_DEB_BUILDFLAGS=OFF \
  -DCMAKE_CXX_FLAGS_SANITIZED="-O0 -g1" -DCMAKE_C_FLAGS_SANITIZED="-O0 -g1" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags"
cmake --build "$build" -j "$jobs"

# Children (the tts binary the tests start) inherit these.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -LE 'slow|no_sanitizer'

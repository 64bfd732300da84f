#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints each test of the last ctest run in BUILD_DIR that was skipped, with
# the reason it gave (GTEST_SKIP() << "why"): ctest itself shows only
# "(Skipped)". Prints nothing when no test was skipped.
#   scripts/skipped.sh [BUILD_DIR]    (default build)
set -euo pipefail
log=${1:-build}/Testing/Temporary/LastTest.log
[[ -f "$log" ]] || exit 0
# A test's block starts with "N/M Test: NAME"; GoogleTest writes
# "FILE:LINE: Skipped", then the reason, then "[  SKIPPED ] NAME".
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; in_skip = 0; next }
  /^[^ ].*:[0-9]+: Skipped$/ { in_skip = 1; next }
  in_skip && /^\[  SKIPPED \] / {
    in_skip = 0
    if (!found++) print "Skipped tests, and why:"
    print "  " name ": " (reason == "" ? "(no reason given)" : reason)
    next
  }
  in_skip && NF { reason = reason == "" ? $0 : reason " " $0 }
' "$log"

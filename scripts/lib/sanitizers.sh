# SPDX-License-Identifier: MIT
# Shared by test_sanitized.sh and flaky.sh (source it): the compiler flags
# of the sanitized build, and the run-time options that the tests, and the
# tts binaries they start, inherit.
sanitizer_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

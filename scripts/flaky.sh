#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Finds flaky tests: runs the end-to-end tests (ctest label "e2e": those that
# start the tts binary) again and again, in the normal build and in the
# sanitized one, one ctest run per round and build, so that every failure
# counts. Reports each test that failed at least once, with how often.
# Not part of make test.
#
#   scripts/flaky.sh [-n ROUNDS] [-b normal|sanitized|both] [-j JOBS]
#                    [-L LABEL] [-R REGEX] [-t SECONDS] [--no-build]
#
#   -n  rounds (default 20)
#   -b  which builds (default both): normal is build/ as make test makes it,
#       sanitized is build-asan/ as scripts/test_sanitized.sh makes it
#   -j  tests at once in each run (default 2, as make test)
#   -L  the tests' label (default e2e); the slow ones are always left out,
#       and in the sanitized build those labelled no_sanitizer too
#   -R  only tests whose name matches (ctest -R)
#   -t  per-test time-out, for tests without one of their own (default 600)
#   --no-build  run what is built, as it is
#
# The output of every run with a failure is kept in var/flaky/<date>/.
# Exit status 1 when a test failed at least once.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=20
builds=both
jobs=2
label=e2e
regex=
timeout=600
build=true
while [[ $# -gt 0 ]]; do
  case "$1" in
    -n) rounds=$2; shift 2 ;;
    -b) builds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -L) label=$2; shift 2 ;;
    -R) regex=$2; shift 2 ;;
    -t) timeout=$2; shift 2 ;;
    --no-build) build=false; shift ;;
    -h|--help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "flaky.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$builds" in
  normal) dirs=(build) ;;
  sanitized) dirs=(build-asan) ;;
  both) dirs=(build build-asan) ;;
  *) echo "flaky.sh: -b is normal, sanitized or both" >&2; exit 2 ;;
esac
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "flaky.sh: -n takes a positive number" >&2; exit 2; }

# Exactly the builds make test runs.
export CCACHE_BASEDIR=$PWD
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if $build; then
  scripts/setup.sh --test
  for dir in "${dirs[@]}"; do
    if [[ $dir == build ]]; then
      cmake -S . -B build -G Ninja "${launcher[@]}" -DTTS_TESTS=ON -DTTS_WERROR=ON -DTTS_THREAD_SAFETY_CHECK=ON
      cmake --build build -j "$jobs"
    else
      JOBS=$jobs scripts/test_sanitized.sh --build-only build-asan
    fi
  done
fi
# The sanitizers' run-time options, as test_sanitized.sh sets them.
source scripts/lib/sanitizers.sh

logs=var/flaky/$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs"
declare -A failures=()  # "<build> <test>" -> count
declare -A runs=()      # build -> test runs
declare -A counted=()   # build -> tests in one run
select_args() {
  local dir=$1
  args=(-L "$label" -LE "$([[ $dir == build ]] && echo slow || echo 'slow|no_sanitizer')")
  [[ -n "$regex" ]] && args+=(-R "$regex")
  return 0
}
for dir in "${dirs[@]}"; do
  select_args "$dir"
  counted[$dir]=$(ctest --test-dir "$dir" -N "${args[@]}" | sed -n 's/^Total Tests: //p')
  [[ "${counted[$dir]:-0}" -gt 0 ]] || { echo "flaky.sh: no tests selected in $dir" >&2; exit 2; }
  runs[$dir]=0
  echo "$dir: ${counted[$dir]} tests a round"
done

started=$SECONDS
for ((round = 1; round <= rounds; round++)); do
  line="round $round/$rounds:"
  for dir in "${dirs[@]}"; do
    select_args "$dir"
    failed_list=$dir/Testing/Temporary/LastTestsFailed.log
    rm -f "$failed_list"
    log=$logs/$dir-$round.log
    t0=$SECONDS
    ctest --test-dir "$dir" "${args[@]}" -j "$jobs" --timeout "$timeout" --output-on-failure >"$log" 2>&1 || true
    # The tests ctest ran in this round ("Test #N: name"), ok or not.
    ran=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$log" || true)
    runs[$dir]=$((runs[$dir] + ran))
    n=0
    if [[ -s "$failed_list" ]]; then
      while IFS=: read -r _ name; do
        key="$dir $name"
        failures[$key]=$((${failures[$key]:-0} + 1))
        n=$((n + 1))
      done <"$failed_list"
    fi
    [[ $n -gt 0 ]] || rm -f "$log"
    line+=" $dir $n failed of $ran ($((SECONDS - t0)) s);"
  done
  echo "$line"
done

echo
echo "== $rounds rounds in $((SECONDS - started)) s (label $label${regex:+, -R $regex})"
for dir in "${dirs[@]}"; do
  echo "$dir: ${runs[$dir]} test runs (${counted[$dir]} tests x $rounds rounds)"
done
if [[ ${#failures[@]} -eq 0 ]]; then
  echo "no test failed"
  rmdir "$logs" 2>/dev/null || true
  exit 0
fi
echo "failed at least once (build, failures of $rounds, test):"
for key in "${!failures[@]}"; do
  printf '%s %d %s\n' "${key%% *}" "${failures[$key]}" "${key#* }"
done | sort -k2,2nr -k1,1 | awk '{ printf "  %-10s %3d  %s\n", $1, $2, $3 }'
echo "output of the runs with failures: $logs/"
exit 1

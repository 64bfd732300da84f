# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared by the bench scripts (source it after `set -euo pipefail`):
#   bench_workdir          makes $work, a temporary directory, and a trap that
#                          ends every pid in $pids and removes $work on exit
#   free_port              a loopback port below 32768 (the service's port is
#                          a signed 16-bit number) that nothing listens on
#   wait_port PORT         waits up to 10 s until something listens there

bench_workdir() {
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2
  exit 1
}

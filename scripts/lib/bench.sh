# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared by the bench scripts (source it after `set -euo pipefail`):
#   bench_workdir          makes $work, a temporary directory, and a trap that
#                          ends every pid in $pids and removes $work on exit
#   free_port              a loopback port below 32768 (the service's port is
#                          a signed 16-bit number) that nothing listens on
#   wait_port PORT         waits up to 10 s until something listens there
#   require_tools TOOL...  stops the script when a file or command is missing
#   start_test_service DIR PORT EXTRA_YAML [VAR=VALUE...]
#                          starts $build/bin/tts in $work/DIR on PORT with the
#                          test engine from $build, EXTRA_YAML appended to its
#                          config.yaml and VAR=VALUE in its environment; waits
#                          until it listens and sets tts_pid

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

require_tools() {
  for tool in "$@"; do
    if [[ ! -e "$tool" ]] && ! command -v "$tool" >/dev/null; then
      echo "$(basename "$0" .sh): $tool is missing" >&2
      exit 1
    fi
  done
}

start_test_service() {
  local dir=$work/$1 port=$2 extra=$3
  shift 3
  mkdir -p "$dir/config" "$dir/artifacts" "$dir/spool" "$dir/tmp"
  cat >"$dir/config/config.yaml" <<YAML
host: 127.0.0.1
port: $port
voice: english
tmpdir: $dir/tmp
logging:
  default_level: info
  stdout_level: info
chainmonitoring:
  spool_directory: $dir/spool
$extra
YAML
  cat >"$dir/config/voices.yaml" <<YAML
voices:
  - type: english
    dictionary: en
    engine: $build/engines/test
YAML
  echo bench >"$dir/version.txt"
  (cd "$dir" && exec env "$@" "$build/bin/tts" >"$dir/out.log" 2>&1) &
  tts_pid=$!
  pids+=("$tts_pid")
  wait_port "$port"
}

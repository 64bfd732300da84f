# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154  # $work, $build: set by the script that sources this
# Instances of the service behind HAProxy, under wrk, for the balancing
# benchmarks (source it after scripts/lib/bench.sh, from
# the repository root, with $build set). Every process started is recorded
# by name in pid_of and in $pids, which bench_workdir's trap ends. Sourcing
# it ends the script where haproxy, wrk or the built service is missing.
#   start_instance NAME PORT [YAML]   an instance with the bundled engine in
#                          $work/NAME, logging to var/log/tts.log there;
#                          YAML (a logging block, a cache) is added to its
#                          configuration
#   start_haproxy RECIPE PORT SERVER_PORT...
#                          the recipe on PORT with these servers, in the
#                          foreground: no syslog, chroot, user change or
#                          admin socket; its request log in $work/haproxy.log
#   stop NAME              SIGKILL, as a crash
#   wrk_load PORT SECONDS LUA_SCRIPT [THREADS]
#                          4 connections of POST /v1/getaudio from THREADS
#                          threads (2); the output in $work/wrk.out, read by
#                          rate, failed and total
#   cpu_ticks NAME...      CPU time of the instances and their reaped sox
#                          children, in clock ticks: unlike requests per
#                          second, it does not depend on what else runs
#   resent                 requests haproxy sent again to another server

for tool in haproxy wrk; do
  command -v "$tool" >/dev/null || { echo "$(basename "$0" .sh): $tool not found (scripts/setup.sh --bench)"; exit 1; }
done
[[ -x "$build/bin/tts" ]] || { echo "$(basename "$0" .sh): no $build/bin/tts (build first)"; exit 1; }

declare -A pid_of=()

start_instance() {
  local dir=$work/$1 root=$PWD
  mkdir -p "$dir/config" "$dir/artifacts" "$dir/var/tmp" "$dir/var/spool" "$dir/var/log"
  cp artifacts/ZQ-JINGLE.wav "$dir/artifacts/"
  cp version.txt "$dir/"
  cat > "$dir/config/config.yaml" <<EOF
host: 127.0.0.1
port: $2
voice: english
tmpdir: var/tmp
chainmonitoring:
  spool_directory: var/spool
${3:-}
EOF
  printf 'voices:\n  - type: english\n    dictionary: en\n    engine: %s\n' "$root/$build/engines/speech" \
    > "$dir/config/voices.yaml"
  (cd "$dir" && exec "$root/$build/bin/tts" > stdout.log 2>&1) &
  pid_of[$1]=$!
  pids+=($!)
  wait_port "$2"
}

start_haproxy() {
  local recipe=$1 port=$2 cfg=$work/haproxy.cfg n=0
  shift 2
  sed -E -e '/^ *(log \/dev\/log|chroot|stats socket|user|group|daemon)/d' -e '/^ *server /d' \
    -e "s|bind 127.0.0.1:[0-9]*|bind 127.0.0.1:$port|" -e 's|^global|global\n    log stdout format raw local0|' \
    "$recipe" > "$cfg"
  for p in "$@"; do echo "    server s$((n++)) 127.0.0.1:$p" >> "$cfg"; done
  haproxy -c -q -f "$cfg"
  haproxy -db -f "$cfg" > "$work/haproxy.log" 2>&1 &
  pid_of[haproxy]=$!
  pids+=($!)
  wait_port "$port"
  sleep 2.5  # the health checks mark every server up
}

stop() {
  local p=${pid_of[$1]}
  kill -9 "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset "pid_of[$1]"
}

wrk_load() {
  wrk -t"${4:-2}" -c4 -d"${2}s" --timeout 30s -s "$3" "http://127.0.0.1:$1/v1/getaudio" > "$work/wrk.out"
}
rate() { awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"; }
failed() {  # non-2xx answers plus socket errors
  awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$work/wrk.out"
}
total() { awk '/requests in/ {print $1}' "$work/wrk.out"; }

cpu_ticks() {
  local n=0 name
  for name in "$@"; do
    n=$((n + $(awk '{print $14 + $15 + $16 + $17}' "/proc/${pid_of[$name]}/stat")))
  done
  echo "$n"
}

# haproxy's log marks a request sent again to another server with "+N".
resent() { grep -cE '/\+[0-9]+ [0-9]+/[0-9]+ "' "$work/haproxy.log" || true; }

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up time and resident memory of the service per voice set: the time
# from starting the binary to its port taking connections (median of 5
# starts), and the resident memory (VmRSS) once started and after one
# request per voice of the set. Each set is the repository's configuration
# (config/voices.yaml) started with its first voice and the rest added as
# served voices where the build serves several (serve_voices); with a build
# that serves one voice, sets of one voice each.
# Usage: bench_voice_sets.sh [build]
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib/bench.sh  # bench_workdir, free_port, wait_port
bench_workdir
[[ -x "$build/bin/tts" ]] || { echo "bench_voice_sets: $build/bin/tts not built" >&2; exit 1; }
build=$(cd "$build" && pwd)

espeak=(english english-us german french spanish italian dutch)
flite=(english-slt english-rms english-awb english-kal16)
declare -A sets=()
if grep -q serve_voices "$root/config/config.yaml" "$root/README.md" 2>/dev/null; then
  sets["espeak-ng voices"]="${espeak[*]}"
  sets["espeak-ng and Flite voices"]="${espeak[*]} ${flite[*]}"
  sets["Flite voices"]="${flite[*]}"
else
  sets["espeak-ng english"]=english
  for v in "${flite[@]}"; do sets["Flite $v"]=$v; done
fi

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

echo "bench_voice_sets: $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at start (a shared machine: times are noisy)"
printf '%-28s %10s %12s %14s\n' "voices" "start ms" "RSS started" "RSS spoken"
for name in "${!sets[@]}"; do
  read -r -a voices <<<"${sets[$name]}"
  dir="$work/run"
  rm -rf "$dir"
  mkdir -p "$dir/config" "$dir/var/tmp" "$dir/var/spool" "$dir/var/log"
  port=$(free_port)
  sed -e "s/^port: 8080$/port: $port/" -e "/^serve_voices:/d" "$root/config/config.yaml" >"$dir/config/config.yaml"
  if ((${#voices[@]} > 1)); then
    printf 'serve_voices: [%s]\n' "$(IFS=,; echo "${voices[*]}")" >>"$dir/config/config.yaml"
  fi
  cp "$root/config/voices.yaml" "$root/config/places.pls" "$dir/config/"
  ln -s "$build" "$dir/build"
  ln -s "$root/artifacts" "$dir/artifacts"
  cp "$root/version.txt" "$dir/"
  starts=()
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    (cd "$dir" && exec "$build/bin/tts" -v "${voices[0]}" >"$dir/stdout" 2>&1) &
    pid=$!
    pids+=("$pid")
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
      kill -0 "$pid" 2>/dev/null || { echo "bench_voice_sets: $name did not start" >&2; cat "$dir/stdout" >&2; exit 1; }
      sleep 0.005
    done
    starts+=($((($(date +%s%N) - t0) / 1000000)))
    started=$(rss_kb "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
  (cd "$dir" && exec "$build/bin/tts" -v "${voices[0]}" >"$dir/stdout" 2>&1) &
  pid=$!
  pids+=("$pid")
  wait_port "$port"
  for v in "${voices[@]}"; do
    voice_member=""
    ((${#voices[@]} > 1)) && voice_member="\"voice\":\"$v\","
    body="{\"CreateAudio\":{\"type\":\"download\",$voice_member\"message\":\"Good morning, this is $v speaking.\"}}"
    curl -sf -o /dev/null --max-time 60 -X POST "http://127.0.0.1:$port/v1/getaudio" -d "$body" ||
      { echo "bench_voice_sets: $name: no audio from $v" >&2; exit 1; }
  done
  spoken=$(rss_kb "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  median=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p)
  printf '%-28s %10s %9s kB %11s kB\n' "$name" "$median" "$started" "$spoken"
done

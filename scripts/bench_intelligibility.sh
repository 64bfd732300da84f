#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Intelligibility of each voice: the service speaks a fixed set of twenty
# sentences (bench/intelligibility.txt, phonetically balanced sentences of
# the kind listening tests use), sox makes them 16 kHz, and Debian's speech
# recogniser pocketsphinx (its US English model) writes down what it hears.
# The figure is the word error rate: substituted, left-out and added words
# over the words said (0% = every word recognised). A recogniser is a strict
# listener, strictest with synthetic voices unlike the speakers it learnt
# from: the figures compare voices, they are not what people hear.
# Voices: the repository's (config/voices.yaml) given as arguments, by
# default espeak-ng's English voices and each Flite voice.
# Needs pocketsphinx and pocketsphinx-en-us (scripts/setup.sh --bench).
# Usage: bench_intelligibility.sh [build] [voice ...]
set -euo pipefail
build=${1:-build}
shift || true
voices=("$@")
((${#voices[@]})) || voices=(english english-us english-slt english-rms english-awb english-kal16)
cd "$(dirname "$0")/.."
root=$PWD
source scripts/lib/bench.sh  # bench_workdir, free_port, wait_port
bench_workdir
command -v pocketsphinx_continuous >/dev/null ||
  { echo "bench_intelligibility: pocketsphinx_continuous not found (scripts/setup.sh --bench)" >&2; exit 1; }
[[ -x "$build/bin/tts" ]] || { echo "bench_intelligibility: $build/bin/tts not built" >&2; exit 1; }
build=$(cd "$build" && pwd)

# The word error rate of hypotheses against references, one sentence a
# line each: words compared in lower case without punctuation.
wer() {
  python3 - "$1" "$2" <<'EOF'
import re, sys
def words(line):
    return re.sub(r"[^a-z0-9' ]", " ", line.lower()).split()
def distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[-1]
refs = [words(l) for l in open(sys.argv[1])]
hyps = [words(l) for l in open(sys.argv[2])]
hyps += [[]] * (len(refs) - len(hyps))
errors = sum(distance(r, h) for r, h in zip(refs, hyps))
total = sum(len(r) for r in refs)
print(f"{100 * errors / total:.1f} {errors} {total}")
EOF
}

echo "bench_intelligibility: $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at start"
sentences=bench/intelligibility.txt
n=$(grep -c . "$sentences")
printf '%-16s %8s  %s\n' voice "WER" "(errors / words, $n sentences)"
for voice in "${voices[@]}"; do
  dir="$work/$voice"
  mkdir -p "$dir/config" "$dir/var/tmp" "$dir/var/spool" "$dir/var/log" "$dir/wav"
  port=$(free_port)
  sed "s/^port: 8080$/port: $port/" "$root/config/config.yaml" >"$dir/config/config.yaml"
  cp "$root/config/voices.yaml" "$root/config/places.pls" "$dir/config/"
  ln -s "$build" "$dir/build"
  ln -s "$root/artifacts" "$dir/artifacts"
  cp "$root/version.txt" "$dir/"
  (cd "$dir" && exec "$build/bin/tts" -v "$voice" >"$dir/stdout" 2>&1) &
  pids+=($!)
  wait_port "$port"
  : >"$dir/heard.txt"
  i=0
  while IFS= read -r sentence; do
    i=$((i + 1))
    wav="$dir/wav/$i.wav"
    body=$(python3 -c 'import json, sys; print(json.dumps({"CreateAudio": {"type": "download", "message": sys.argv[1], "rate": 16000, "depth": 16}}))' "$sentence")
    curl -sf -o "$wav" --max-time 60 -X POST "http://127.0.0.1:$port/v1/getaudio" -d "$body" ||
      { echo "bench_intelligibility: $voice: no audio for sentence $i" >&2; exit 1; }
    heard=$(pocketsphinx_continuous -infile "$wav" -logfn /dev/null 2>/dev/null | tr '\n' ' ')
    echo "$heard" >>"$dir/heard.txt"
  done <"$sentences"
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  read -r rate errors total < <(wer "$sentences" "$dir/heard.txt")
  printf '%-16s %7s%%  (%s / %s)\n' "$voice" "$rate" "$errors" "$total"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes artifacts/ZQ-JINGLE.wav: a short rising three-note chime, then a
# brief pause, in the bundled engine's own format (22050 Hz, 16-bit, mono),
# so that sox can put it in front of the speech without converting.
# Deterministic: no dither, no noise.
set -euo pipefail
cd "$(dirname "$0")/.."
out=artifacts/ZQ-JINGLE.wav
mkdir -p artifacts
sox -D -n -r 22050 -b 16 -c 1 -e signed-integer "$out" \
  synth 0.16 pluck E5 fade 0 0.16 0.04 : \
  synth 0.16 pluck G5 fade 0 0.16 0.04 : \
  synth 0.45 pluck C6 fade 0 0.45 0.3 : \
  synth 0.15 sine 0 gain -100
sox -D "$out" -n stat 2>&1 | grep -E 'Length|Maximum amplitude'
soxi "$out" | grep -E 'Channels|Sample Rate|Precision|Encoding'

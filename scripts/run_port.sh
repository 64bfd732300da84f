#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the service from the repository on another port, without changing a
# tracked file (make run PORT=8081): var/port-<port> becomes a working
# directory of its own, with config/config.yaml copied from the repository's
# with that port, every other file of config/, artifacts/, version.txt and
# the build linked from the repository, and its own var/ (scratch, spool, log).
#   scripts/run_port.sh PORT [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-}
build=${2:-build}
if [[ ! "$port" =~ ^[0-9]+$ ]] || (( 10#$port < 1 || 10#$port > 65535 )); then
  echo "run_port: PORT must be a number from 1 to 65535, not \"$port\"" >&2
  exit 2
fi
port=$((10#$port))
root=$PWD
dir=var/port-$port
mkdir -p "$dir/config" "$dir/var/tmp" "$dir/var/spool" "$dir/var/log"
for f in config/*; do
  [[ "$(basename "$f")" == config.yaml ]] || ln -sfn "$root/$f" "$dir/$f"
done
ln -sfn "$root/artifacts" "$dir/artifacts"
ln -sfn "$root/version.txt" "$dir/version.txt"
ln -sfn "$(cd "$build" && pwd)" "$dir/build"
# The repository's settings with the port replaced (or added).
if grep -q '^port:' config/config.yaml; then
  sed "s/^port:.*/port: $port/" config/config.yaml > "$dir/config/config.yaml.new"
else
  { cat config/config.yaml; echo "port: $port"; } > "$dir/config/config.yaml.new"
fi
mv "$dir/config/config.yaml.new" "$dir/config/config.yaml"
cd "$dir"
exec build/bin/tts

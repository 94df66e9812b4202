#!/usr/bin/env bash
# Builds the Release program and runs it with the configuration of the
# environment, setup.json and dbconfig.json of the working directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
ninja -C "$root/build/release" quillmar
exec "$root/build/release/quillmar" "$@"

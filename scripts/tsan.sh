#!/usr/bin/env bash
# Builds the threaded test programs with ThreadSanitizer and runs them: the
# HTTP server, the SQL pool, the event hub and streams, the mail sync and the
# application. Any reported race fails the run. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=build/tsan
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TSAN=ON -DQM_TESTS=ON >/dev/null
targets=(test_platform test_platform_http test_sse test_sync test_app test_platform_imap)
ninja -C "$build" -j "$jobs" "${targets[@]}"

# halt_on_error: a race ends the test that found it, so ctest reports it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
# The tests of those programs only, by their numbers (the services they need
# join as fixtures).
numbers=$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
wanted = set(sys.argv[1:])
tests = json.load(sys.stdin)["tests"]
print(",".join(str(i + 1) for i, t in enumerate(tests)
               if t.get("command") and os.path.basename(t["command"][0]) in wanted))' "${targets[@]}")
ctest --test-dir "$build" --output-on-failure -j "$jobs" -I "0,0,0,$numbers" "$@"

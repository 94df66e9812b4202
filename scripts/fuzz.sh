#!/usr/bin/env bash
# Builds the fuzz targets in build/fuzz and runs each on a copy of its seed
# corpus (fuzz/corpus/<target>) for a number of seconds, as many at a time as
# there are cores. A crash, sanitizer report, broken property or hang fails
# the run; the input is kept under build/fuzz/artifacts.
# Usage: fuzz.sh [seconds per target] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-30}
(($#)) && shift
if ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  echo "fuzz: skipped: clang's libFuzzer runtime is not installed (Debian: clang libfuzzer-14-dev libclang-rt-14-dev)"
  exit 0
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DQM_TESTS=OFF -DQM_FUZZ=ON >/dev/null
ninja -C "$build" fuzz_all

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
dict_of() {
  case $1 in
    fuzz_sanitize | fuzz_link_rewrite) echo fuzz/dict/html.dict ;;
    fuzz_http_request | fuzz_http_forms) echo fuzz/dict/http.dict ;;
    fuzz_sql_rewrite) echo fuzz/dict/sql.dict ;;
    fuzz_template) echo fuzz/dict/tmpl.dict ;;
    fuzz_mime_body) echo fuzz/dict/mime.dict ;;
    fuzz_calendar) echo fuzz/dict/ics.dict ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$build/artifacts
mkdir -p "$artifacts"

run() {
  local t=$1 corpus=$work/$1 dict
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  dict=$(dict_of "$t")
  local args=("$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
              -artifact_prefix="$artifacts/$t-" -print_final_stats=1)
  [[ -n $dict ]] && args+=(-dict="$dict")
  if "$build/fuzz/$t" "${args[@]}" >"$work/$t.log" 2>&1; then
    echo "fuzz: $t: ok, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs," \
         "$(grep -E '^#[0-9]+' "$work/$t.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')"
  else
    echo "fuzz: $t: FAILED"
    tail -n 60 "$work/$t.log"
    return 1
  fi
}

failed=0
jobs=$(nproc)
pids=()
for t in "${targets[@]}"; do
  run "$t" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed

#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for FUZZ_SECONDS, one
# after the other. Every target starts from a fresh copy of its committed seeds inside
# the build folder, so a run never adds to fuzz/seeds/. Crash inputs land in
# FUZZ_BUILD/artifacts/TARGET/, libFuzzer's output in FUZZ_BUILD/logs/TARGET.log.
# Exits non-zero when a target crashes, leaks, times out or cannot be built.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_BUILD    build folder (default build-fuzz)
#   FUZZ_TARGETS  targets to run (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
targets=${FUZZ_TARGETS:-"record_reader request_router renewal_decoder http_front"}

echo "== configuring $build (clang, VORN_FUZZ=ON)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_FUZZ=ON -DVORN_TESTS=OFF >"$build.configure.log" 2>&1 || {
  cat "$build.configure.log" >&2
  echo "FUZZ FAILED: cannot configure $build" >&2
  exit 1
}
rm -f "$build.configure.log"

echo "== building the fuzz targets"
build_targets=()
for t in $targets; do build_targets+=(--target "fuzz_$t"); done
cmake --build "$build" -j2 "${build_targets[@]}" || {
  echo "FUZZ FAILED: the fuzz targets do not build" >&2
  exit 1
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

failed=()
summary=()
for t in $targets; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  log="$build/logs/$t.log"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp fuzz/seeds/"$t"/* "$corpus"/

  echo "== fuzzing $t for ${seconds}s (log: $log)"
  status=0
  "$build/fuzz/fuzz_$t" "$corpus" -dict=fuzz/vorn.dict -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
    >"$log" 2>&1 || status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -n 1 || true)
  if [[ $status -ne 0 ]]; then
    echo "---- last lines of $log" >&2
    tail -n 60 "$log" >&2
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "FUZZ FAILED: $t stopped with status $status; input: ${artifact:-(none written)}" >&2
    failed+=("$t")
    summary+=("$(printf '%-16s FAILED  status %s  %s' "$t" "$status" "${artifact:-}")")
  else
    summary+=("$(printf '%-16s ok  %12s execs  %7s/s  %s' "$t" "${execs:-?}" "${rate:-?}" \
                 "${cov:-no coverage line}")")
  fi
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "FUZZ FAILED: ${failed[*]}" >&2
  exit 1
fi

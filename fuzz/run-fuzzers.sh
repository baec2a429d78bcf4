#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for FUZZ_SECONDS (the
# small ones, etcd's answers and the web administration's request checks, for half of
# it), FUZZ_PARALLEL of them at a time. Every target
# starts from a fresh copy of its committed seeds inside the build folder, so a run
# never adds to fuzz/seeds/. Crash inputs land in
# FUZZ_BUILD/artifacts/TARGET/, libFuzzer's output in FUZZ_BUILD/logs/TARGET.log.
# Exits non-zero when a target crashes, leaks, times out or cannot be built.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_BUILD    build folder (default build-fuzz)
#   FUZZ_TARGETS  targets to run (default: all seven)
#   FUZZ_PARALLEL targets run at once (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
targets=${FUZZ_TARGETS:-"record_reader request_router renewal_decoder http_front webadmin_site etcd_replies webadmin_request"}
parallel=${FUZZ_PARALLEL:-$(nproc)}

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

# The etcd answers' readers and the web administration's request checks are small and
# reach most of their coverage within the first half minute (docs/reliability.md); as
# the last two targets, two at a time, they run one after the other beside the fifth,
# the web administration's site, for its whole time: the odd target costs one half
# round, not a whole one.
seconds_of() {
  case $1 in
    etcd_replies | webadmin_request) echo $(((seconds + 1) / 2)) ;;
    *) echo "$seconds" ;;
  esac
}

# One target: a fresh corpus from the seeds, a run of its seconds, and one summary line in
# $build/logs/TARGET.summary; the exit status is libFuzzer's.
fuzz_target() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t/" log="$build/logs/$t.log"
  local summary="$build/logs/$t.summary"
  rm -rf "$corpus" "$summary"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp fuzz/seeds/"$t"/* "$corpus"/

  local status=0
  "$build/fuzz/fuzz_$t" "$corpus" -dict=fuzz/vorn.dict -max_total_time="$(seconds_of "$t")" \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" -print_final_stats=1 \
    >"$log" 2>&1 || status=$?

  local execs rate cov artifact
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -n 1 || true)
  if [[ $status -ne 0 ]]; then
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    {
      echo "---- last lines of $log"
      tail -n 60 "$log"
      echo "FUZZ FAILED: $t stopped with status $status; input: ${artifact:-(none written)}"
    } >&2
    printf '%-16s FAILED  status %s  %s\n' "$t" "$status" "${artifact:-}" >"$summary"
  else
    printf '%-16s ok  %12s execs  %7s/s  %s\n' "$t" "${execs:-?}" "${rate:-?}" \
      "${cov:-no coverage line}" >"$summary"
  fi
  return "$status"
}

# Each target is one process on one processor: as many run at once as there are
# processors, so every target still gets its full $seconds of a processor.
declare -A running=()
failed=()
collect_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  [[ $status -eq 0 ]] || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for t in $targets; do
  while [[ ${#running[@]} -ge $parallel ]]; do collect_one; done
  echo "== fuzzing $t for $(seconds_of "$t")s (log: $build/logs/$t.log)"
  fuzz_target "$t" &
  running[$!]=$t
done
while [[ ${#running[@]} -gt 0 ]]; do collect_one; done

echo "== fuzz summary (${seconds}s per target, etcd_replies and webadmin_request $(seconds_of etcd_replies)s)"
# A target whose run broke off before it wrote its summary (killed, say) has failed too,
# whatever its status said.
for t in $targets; do
  if [[ -s "$build/logs/$t.summary" ]]; then
    cat "$build/logs/$t.summary"
  else
    printf '%-16s FAILED  no summary: the run broke off\n' "$t"
    [[ " ${failed[*]} " == *" $t "* ]] || failed+=("$t")
  fi
done
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "FUZZ FAILED: ${failed[*]}" >&2
  exit 1
fi

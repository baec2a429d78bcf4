#!/usr/bin/env bash
# Runs the tests named by a GoogleTest filter from the ThreadSanitizer build, split into
# SHARDS processes that run at once (GoogleTest's own sharding: each test runs in exactly
# one of them). Most of these tests wait on sockets, deadlines and child processes, not
# on a processor, so the shards overlap their waits. Every shard's output is kept and
# shown when it fails; the exit status is non-zero when any shard failed.
#
#   sanitizers/run-tsan-tests.sh TEST_PROGRAM FILTER
#
# Environment: SHARDS (default: twice the number of processors).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$1
filter=$2
shards=${SHARDS:-$(($(nproc) * 2))}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs that tests start as the user nobody read the suppressions too, and the
# checkout may lie in a folder nobody can enter: they read a copy anyone may read.
chmod 0755 "$work"
cp "$root/sanitizers/tsan.supp" "$work/tsan.supp"
chmod 0644 "$work/tsan.supp"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$work/tsan.supp"

pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "$program" --gtest_filter="$filter" >"$work/shard-$i.log" 2>&1 &
  pids+=($!)
done

failed=0
for ((i = 0; i < shards; i++)); do
  if wait "${pids[$i]}"; then
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$work/shard-$i.log")
    echo "shard $((i + 1)) of $shards: ${passed:-0} tests passed"
  else
    echo "---- shard $((i + 1)) of $shards FAILED:"
    cat "$work/shard-$i.log"
    failed=1
  fi
done
exit "$failed"

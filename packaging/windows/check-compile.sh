#!/usr/bin/env bash
# Windows compile check, run on Debian: cross-compiles every source of the Windows build
# with mingw-w64 through the project's own CMake files, and compiles the message table
# resource. It compiles without linking: Debian has no Windows build of dlib's compiled
# part, so dlib takes part through its headers only (the two static libraries are
# archived, the program's own objects are compiled, nothing is linked).
#
#   packaging/windows/check-compile.sh                          (or: make check-windows)
#   packaging/windows/check-compile.sh --update-message-table   rewrites messages_en.bin
#
# Environment: JOBS (parallel compiles, default all processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
triplet=x86_64-w64-mingw32
windmc=$triplet-windmc
dlib_headers=/usr/include/dlib
jobs=${JOBS:-$(nproc)}

fail() {
  echo "Windows compile check FAILED: $*" >&2
  exit 1
}

for tool in cmake "$triplet-g++-posix" "$triplet-windres" "$windmc"; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing (packaging/debian-packages.sh installs it)"
done
[[ -d $dlib_headers ]] || fail "$dlib_headers is missing (package libdlib-dev)"

# Started from make (make check-windows), the builds below would inherit its settings.
unset MAKEFLAGS MAKELEVEL MFLAGS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$root/packaging/windows/build-checks.sh"
if [[ ${1:-} == --update-message-table ]]; then
  compile_message_table "$work"
  cp "$work/mc/messages_en.bin" "$root/resources/messages_en.bin"
  echo "Wrote resources/messages_en.bin from resources/messages.mc"
  exit 0
fi
[[ $# -eq 0 ]] || fail "unknown argument $1"
check_message_table "$work"

# Only dlib's headers, without the rest of the Linux include folder, whose C library
# headers would shadow the mingw-w64 ones.
mkdir -p "$work/include"
ln -s "$dlib_headers" "$work/include/dlib"

build=$work/build
echo "Configuring the Windows build in $build"
cmake -S "$root" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DVORN_DLIB_INCLUDE_DIR="$work/include" \
  -DVORN_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "CMake could not configure the Windows build"; }

# Every object and resource of the Windows build, each as its own make target: they do
# not wait for one another, so one failing file does not hide the errors of the others.
mapfile -t objects < <(cmake --build "$build" --target help |
  sed -n 's/^\.\.\. \(.*\.\(obj\|res\)\)$/\1/p')
[[ " ${objects[*]} " == *" resources/messages.res "* ]] ||
  fail "the Windows build does not compile resources/messages.rc"

log=$work/build.log
status=0
printf '%s\n' "${objects[@]}" |
  xargs -P "$jobs" -I{} cmake --build "$build" --target {} 2>&1 | tee "$log" || status=$?
# The two libraries are only archived (the program cannot be linked, see above).
if [[ $status -eq 0 ]]; then
  cmake --build "$build" --target vorn_platform vorn_core 2>&1 | tee -a "$log" || status=$?
fi

# The files named by compiler messages of one kind (error, warning), for the summary.
files_with() {
  grep -E "^[^ :]+:[0-9]+(:[0-9]+)?: $1:" "$log" | cut -d: -f1 |
    sed "s|^$root/||" | sort -u | paste -sd' ' || true
}
if [[ $status -ne 0 ]]; then
  failing=$(files_with error)
  fail "compile errors${failing:+ in $failing} (messages above)"
fi

check_every_source_compiled "$build"

warnings=$(grep -cE ": warning:" "$log" || true)
warned=$(files_with warning)
echo "Windows compile check passed: $checked sources and resources/messages.rc compiled" \
  "for $triplet, $warnings warnings${warned:+ (in $warned)}"

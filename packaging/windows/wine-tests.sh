#!/usr/bin/env bash
# Windows platform checks under Wine, run on Debian: cross-builds tests/windows with
# mingw-w64 into one Windows program (the Win32 platform layer and the code above it
# that needs none of dlib's compiled part), then runs it under Wine in a new Wine prefix
# made in a temporary folder and removed afterwards. No display is needed: the checks
# are console programs, and the prefix is made without one.
#
#   packaging/windows/wine-tests.sh          (or: make check-wine)
#
# Environment: BUILD_WINE (build folder, default build-wine), JOBS (parallel compiles,
# default all processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_WINE:-$root/build-wine}
jobs=${JOBS:-$(nproc)}
cxx=x86_64-w64-mingw32-g++-posix
program=$build/vorn-platform-checks.exe

fail() {
  echo "Wine checks FAILED: $*" >&2
  exit 1
}

for tool in "$cxx" wine wineboot wineserver timeout; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing (packaging/debian-packages.sh installs it)"
done

# What the program is made of. Everything that includes dlib stays out: dlib's headers
# make every object refer to symbols that only dlib's compiled library defines, and
# Debian has no Windows build of it.
cd "$root"
shopt -s nullglob
sources=(
  platform/*.cpp platform/win32/*.cpp
  state/data.cpp state/record_fields.cpp state/profile.cpp state/settings_record.cpp
  state/change_journal.cpp state/crc32.cpp state/lease_list.cpp
  state/token_lease.cpp state/date_text.cpp
  app/instance.cpp
  tests/windows/*.cpp
)
mkdir -p "$build"
objects=()
for source in "${sources[@]}"; do
  [[ $source == *_test.cpp ]] && continue
  objects+=("$build/obj/${source%.cpp}.o")
done

echo "Compiling ${#objects[@]} sources for Windows into $build"
compile() {
  local source=$1 object=$2
  mkdir -p "$(dirname "$object")"
  timeout 300 "$cxx" -std=c++17 -O1 -Wall -Wextra -Werror=format-security -I"$root" \
    -c "$source" -o "$object"
}
export -f compile
export cxx root
for object in "${objects[@]}"; do
  source=${object#"$build/obj/"}
  printf '%s\n%s\n' "${source%.o}.cpp" "$object"
done | xargs -d '\n' -n 2 -P "$jobs" bash -c 'compile "$1" "$2"' _ ||
  fail "compile errors (messages above)"
# A static program: Wine then needs no mingw-w64 runtime libraries beside it.
timeout 300 "$cxx" -static -static-libgcc -static-libstdc++ "${objects[@]}" \
  -o "$program" -lws2_32 -ladvapi32 || fail "the program does not link (messages above)"

# A new prefix for every run, so that nothing left in the registry by an earlier run
# can make a check pass.
work=$(mktemp -d)
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# Without these, making the prefix would offer to download the .NET and HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # Ends this prefix's server and the processes it still runs (services, helpers).
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Interrupted, the script still ends through the EXIT trap.
trap 'exit 130' INT TERM HUP

echo "Making a Wine prefix in $WINEPREFIX (the first start of a prefix takes a while)"
timeout 240 wineboot --init >"$work/wineboot.log" 2>&1 ||
  { cat "$work/wineboot.log" >&2; fail "wineboot could not make the prefix"; }
# The services that making the prefix started hold the service manager's start lock
# until they are up; waiting for the prefix to fall idle lets them finish first.
timeout 120 wineserver -w || fail "the new prefix did not fall idle within 120 seconds"

# What an ordinary user could put at %ProgramData%\VORN before the server comes, and a
# program under Wine cannot make: a link (Wine shows a Unix link as a reparse point, but
# makes no junction), and a folder that another user owns (Wine takes a file's owner
# from its Unix file, so only root can make one; the check is skipped otherwise).
planted=$work/planted
mkdir -p "$planted/linked/elsewhere"
ln -s "$planted/linked/elsewhere" "$planted/linked/VORN"
if [[ $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1; then
  install -d -o nobody -m 0777 "$planted/foreign/VORN"
fi

# Wine's debug channels write to standard error; the event log check reads them there.
trace=$work/wine-stderr.txt
status=0
timeout 300 wine "$program" "--wine-trace=Z:$trace" "--planted-programdata=Z:$planted" 2>"$trace" ||
  status=$?
if [[ $status -ne 0 ]]; then
  echo "--- standard error of the run (Wine messages) ---" >&2
  tail -n 40 "$trace" >&2
  [[ $status -eq 124 ]] && fail "the checks did not end within 300 seconds"
  fail "some checks failed (exit code $status)"
fi

#!/usr/bin/env bash
# Builds the Windows programs on Debian: vorn-server.exe (console and, under a path
# that contains "service", service mode; the event log's message table compiled in),
# vornctl.exe and vorn-client.exe (the client program for scripts, linked to the static
# client library), static, with mingw-w64 and the project's own toolchain file; and the
# client library for Windows applications in <build folder>/client: vornclient.dll
# with its import library libvornclient.dll.a, the static libvornclient.a, the headers
# <vorn/client.h> and <vorn/client_c.h>, a CMake package, and the examples built
# against them: hold-token.exe (C++) and probe-server.exe (C). Every program and the DLL must import system DLLs
# only. dlib's
# compiled part is built from dlib's source, fetched once from the Debian archive
# (fetch-dlib-source.sh) and reused while the build folder keeps it. Fails, as the
# compile check does, when a source of the Windows build is not compiled or the message
# table is not the one messages.mc makes.
#
#   packaging/windows/build-programs.sh          (or: make windows)
#   packaging/windows/build-programs.sh --package (or: make windows-package)
#
# --package also makes vorn-windows-<version>.zip: the three programs, docs/windows.md
# and the licence texts of everything linked into them.
#
# Environment: BUILD_WINDOWS (build folder, default build-windows), JOBS (parallel
# compiles, default all processors).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
folder=${BUILD_WINDOWS:-$root/build-windows}
jobs=${JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32
windmc=$triplet-windmc

fail() {
  echo "Windows build FAILED: $*" >&2
  exit 1
}

for tool in cmake "$triplet-g++-posix" "$triplet-gcc-posix" "$triplet-windres" "$windmc" "$triplet-objdump"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packaging/debian-packages.sh installs it)"
done
# Started from make, the build below would inherit its settings.
unset MAKEFLAGS MAKELEVEL MFLAGS

# The message table compiled in must be the one messages.mc makes.
source "$root/packaging/windows/build-checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check_message_table "$work"

"$root/packaging/windows/fetch-dlib-source.sh" "$folder/dlib-source"
dlib_source=$(find "$folder/dlib-source" -mindepth 1 -maxdepth 1 -type d -name 'dlib-*' | head -n 1)
[[ -n $dlib_source ]] || fail "no dlib source in $folder/dlib-source"

build=$folder/build
cmake -S "$root" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DVORN_DLIB_SOURCE_DIR="$dlib_source" \
  -DVORN_TESTS=OFF >/dev/null || fail "CMake could not configure the Windows build"
# Everything the Windows build has, so that every source is compiled, not only what the
# two programs link.
cmake --build "$build" -j "$jobs" || fail "compile or link errors (above)"
check_every_source_compiled "$build"

mkdir -p "$folder/bin"
programs=(vorn-server.exe vornctl.exe vorn-client.exe)
cp "$build/vorn-server.exe" "$build/tools/vornctl/vornctl.exe" "$build/tools/client/vorn-client.exe" \
  "$folder/bin/"
for program in "${programs[@]}"; do "$triplet-strip" "$folder/bin/$program"; done

# The client library as a Windows developer takes it, installed from the build: bin
# (the DLL), lib (its import library, the static library, the CMake package),
# include/vorn. The README's example is built against that package with CMake, as an
# application is, and linked to the DLL (its C++ runtime linked in, as the programs').
client=$folder/client
rm -rf "$client" "$build/example"
for component in client-library client-development; do
  cmake --install "$build" --prefix "$client" --component "$component" >/dev/null ||
    fail "the client library could not be installed into $client"
done
cmake -S "$root/docs/examples/client" -B "$build/example" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -Dvornclient_DIR="$client/lib/cmake/vornclient" \
  -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null ||
  fail "CMake could not configure the client example against $client"
cmake --build "$build/example" || fail "the client example did not build against $client"
# The C example, built from C against the import library, as a program of another
# language or compiler uses the DLL.
"$triplet-gcc-posix" -std=c99 -Wall -Wextra -pedantic -Werror -I"$client/include" \
  -o "$build/example/probe-server.exe" "$root/docs/examples/client/probe_server.c" \
  "$client/lib/libvornclient.dll.a" || fail "the C example did not build against $client"
mkdir -p "$client/example"
cp "$root/docs/examples/client/hold_token.cpp" "$root/docs/examples/client/probe_server.c" \
  "$root/docs/examples/client/CMakeLists.txt" "$client/example/"
cp "$build/example/hold-token.exe" "$build/example/probe-server.exe" "$client/bin/"
"$triplet-strip" "$client/bin/vornclient.dll" "$client/bin/hold-token.exe" "$client/bin/probe-server.exe"
for program in "${programs[@]}"; do check_imports_system_dlls_only "$folder/bin/$program"; done
check_imports_system_dlls_only "$client/bin/vornclient.dll"
check_imports_system_dlls_only "$client/bin/hold-token.exe" vornclient.dll
check_imports_system_dlls_only "$client/bin/probe-server.exe" vornclient.dll
# Run by wine-programs.sh, not packaged: the client's behaviour table through the DLL,
# and the command that vorn-client.exe exec runs there.
mkdir -p "$folder/tests"
cp "$build/tools/client/client-behaviour.exe" "$build/tools/client/exec-target.exe" "$folder/tests/"
check_imports_system_dlls_only "$folder/tests/client-behaviour.exe" vornclient.dll
check_imports_system_dlls_only "$folder/tests/exec-target.exe"
echo "Windows programs: $folder/bin/vorn-server.exe, $folder/bin/vornctl.exe," \
  "$folder/bin/vorn-client.exe ($checked" \
  "sources compiled, the message table checked); the client library in $client;" \
  "each imports system DLLs only"

[[ ${1:-} == --package ]] || exit 0

version=$(sed -n 's/^inline constexpr char serverVersion\[\] = "VORN_v\([^"]*\)";/\1/p' "$root/tokens/grant_text.h")
[[ -n $version ]] || version=$(git -C "$root" describe --always 2>/dev/null || echo unknown)
stage=$folder/package/vorn-windows-$version
rm -rf "$folder/package"
mkdir -p "$stage/licences"
for program in "${programs[@]}"; do cp "$folder/bin/$program" "$stage/"; done
cp -R "$client" "$stage/client"
cp "$root/docs/windows.md" "$stage/"
# What is linked in: dlib (Boost Software License), nlohmann-json (MIT), and the
# mingw-w64 runtime with GCC's C++ library (GPL with the runtime library exception)
# and winpthreads.
cp "$dlib_source/dlib/LICENSE.txt" "$stage/licences/dlib.txt"
for package in nlohmann-json3-dev mingw-w64-common gcc-mingw-w64-base; do
  copyright=/usr/share/doc/$package/copyright
  [[ -f $copyright ]] || fail "$copyright is missing (package $package)"
  cp "$copyright" "$stage/licences/$package.txt"
done
zip=$folder/vorn-windows-$version.zip
rm -f "$zip"
(cd "$folder/package" && cmake -E tar cf "$zip" --format=zip "vorn-windows-$version")
echo "Windows package: $zip ($(du -k "$zip" | cut -f1) KiB)"

#!/usr/bin/env bash
# Builds the Windows installer, <build folder>/vorn-<version>.msi, from the programs
# that make windows built (build-windows/bin: vorn-server.exe, vornctl.exe,
# vorn-client.exe) and packaging/windows/vorn.wxs, with wixl as a 64-bit package. The
# version is the build's one version, the server's (tokens/grant_text.h), as the zip
# of build-programs.sh --package has it.
#
#   packaging/windows/build-msi.sh                    (or: make windows-msi)
#   packaging/windows/build-msi.sh --version 1.0.1 --output FILE
#
# --version gives another version (the Wine checks build a higher one of the same
# programs to upgrade to); --output another file.
#
# Environment: BUILD_WINDOWS (build folder, default build-windows), MSI_BIN (the
# folder of the programs, default <build folder>/bin).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
folder=${BUILD_WINDOWS:-$root/build-windows}
bin=${MSI_BIN:-$folder/bin}

fail() {
  echo "Windows installer build FAILED: $*" >&2
  exit 1
}

version=$(sed -n 's/^inline constexpr char serverVersion\[\] = "VORN_v\([^"]*\)";/\1/p' "$root/tokens/grant_text.h")
output=
while [[ $# -gt 0 ]]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    *) fail "unknown argument $1 (--version V, --output FILE)" ;;
  esac
done
# Windows Installer compares versions of up to three numbers below 256, 256, 65536.
[[ $version =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,5}$ ]] || fail "\"$version\" is not a version MAJOR.MINOR.BUILD"
output=${output:-$folder/vorn-$version.msi}

for tool in wixl msibuild msiinfo; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packaging/debian-packages.sh test installs it)"
done
for program in vorn-server.exe vornctl.exe vorn-client.exe; do
  [[ -f $bin/$program ]] || fail "$bin/$program is missing (make windows)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# wixl finds the files the package names relative to the folder it runs in.
(cd "$bin" && wixl -a x64 -D Version="$version" -o "$work/vorn.msi" "$root/packaging/windows/vorn.wxs") ||
  fail "wixl could not build the package"
# wixl writes no component conditions: the service is installed as one of its two
# components, the automatic one when VORN_SERVICE_START is "auto" (a port given now or
# at an earlier install), the one on demand otherwise.
msibuild "$work/vorn.msi" \
  -q "UPDATE Component SET Condition = 'VORN_SERVICE_START = \"auto\"' WHERE Component = 'ServiceAutomatic'" \
  -q "UPDATE Component SET Condition = 'VORN_SERVICE_START <> \"auto\"' WHERE Component = 'ServiceOnDemand'" ||
  fail "msibuild could not set the service components' conditions"
mkdir -p "$(dirname "$output")"
mv "$work/vorn.msi" "$output"
echo "Windows installer: $output ($(du -k "$output" | cut -f1) KiB, version $version)"

#!/usr/bin/env bash
# Checks the systemd unit as `cmake --install` makes it from the build folder $1: the
# install goes to a temporary prefix (removed at the end), so that the unit's ExecStart
# names a program that exists; then `systemd-analyze verify` must find nothing wrong,
# and `systemd-analyze security --offline` must rate its exposure 2.0 or lower. Needs
# no running systemd. docs/reliability.md explains the exposure that is left.
set -euo pipefail
build=${1:?usage: check-unit.sh BUILD_FOLDER}

unit_dir=$(sed -n 's/^VORN_SYSTEMD_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ $unit_dir == /* ]]; then
  echo "check-unit: VORN_SYSTEMD_UNIT_DIR is absolute ($unit_dir); check a build with the default" >&2
  exit 1
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/$unit_dir/vorn.service
grep -qx "ExecStart=$prefix/bin/vorn-service" "$unit" || {
  echo "check-unit: $unit does not start $prefix/bin/vorn-service" >&2
  exit 1
}
systemd-analyze verify "$unit"
# --threshold counts tenths: 20 is an exposure of 2.0.
systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" | tail -n 1
echo "check-unit: $unit verified"

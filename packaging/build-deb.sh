#!/usr/bin/env bash
# Builds the Debian packages of debian/ with dpkg-buildpackage, from a copy of the
# source tree in OUT/src so that the .deb, .buildinfo and .changes files land in OUT
# (default build-deb) and not beside the repository, then checks them with lintian:
# any error or warning fails (a tag that has to stay is overridden, with its reason,
# in debian/*.lintian-overrides). JOBS sets the compile jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
out=${out%/}

# The package's version is the project's, once CMakeLists.txt declares one.
project_version=$(sed -n 's/^project(vorn VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package_version=$(dpkg-parsechangelog -S Version)
if [[ -n $project_version && ${package_version%-*} != "$project_version" ]]; then
  echo "$0: debian/changelog has version $package_version, CMakeLists.txt $project_version" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/src"
tar -c --exclude=./.git --exclude=./build --exclude='./build-*' --exclude="./$out" . |
  tar -x -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -b -us -uc -j"${JOBS:-2}")

changes=("$out"/vorn_*.changes)
echo "lintian ${changes[*]}"
lintian --fail-on error,warning --display-info "${changes[@]}"
ls -l "$out"/*.deb

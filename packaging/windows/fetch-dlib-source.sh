#!/usr/bin/env bash
# Fetches dlib's source, the very version of the libdlib-dev installed here, from the
# Debian archive this machine already uses, and unpacks it into FOLDER (kept while it is
# there: a second run does no network work). The Windows build compiles dlib's compiled
# part from it, since Debian ships no Windows build of dlib.
#
#   packaging/windows/fetch-dlib-source.sh FOLDER
#
# The machine's apt configuration is left alone: the source index is read into a folder
# of its own, from entries made from the machine's own ones (their type changed to
# deb-src), so no host is named here. apt checks the index's signature; the tarball is
# checked against the SHA-256 the index gives. Only the source tarball is downloaded
# (8.6 MB), not the 200 MB tarball of trained models that the source package also lists.
set -euo pipefail

folder=${1:?usage: $0 FOLDER}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
fail() {
  echo "Fetching dlib's source FAILED: $*" >&2
  exit 1
}

version=$(dpkg-query -W -f='${Version}' libdlib-dev 2>/dev/null) ||
  fail "libdlib-dev is not installed (packaging/debian-packages.sh run)"
upstream=${version#*:}
upstream=${upstream%-*}       # 19.24+dfsg: the tarball unpacks into dlib-19.24+dfsg
unpacked=$folder/dlib-$upstream
if [[ -f $unpacked/dlib/all/source.cpp ]]; then
  echo "dlib $version source: $unpacked (already there)"
  exit 0
fi

for tool in apt-get curl sha256sum tar bzip2; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packaging/debian-packages.sh installs it)"
done

apt_dir=$folder/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
# The machine's archive entries, as source entries: deb822 files with their Types line
# changed, one-line entries with their first word changed.
shopt -s nullglob
for file in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $file ]] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
)
echo "Reading the Debian source index for dlib $version"
apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1 ||
  { cat "$apt_dir/update.log" >&2; fail "apt-get update of the source index"; }

# Lines: 'URI' NAME SIZE SHA256:HEX
uris=$(apt-get "${apt_options[@]}" source --print-uris "dlib=$version" 2>/dev/null) ||
  fail "the source index has no dlib $version"
line=$(grep -E "^'[^']*' dlib_[^ ]*\.orig\.tar\.[a-z0-9]+ " <<<"$uris" | head -n 1)
[[ -n $line ]] || fail "no source tarball of dlib $version in the index"
read -r uri name _ checksum <<<"$line"
uri=${uri//\'/}
checksum=${checksum#SHA256:}

tarball=$folder/$name
echo "Downloading $name"
curl --fail --silent --show-error --location --retry 3 -o "$tarball.part" "$uri" ||
  fail "download of $uri"
echo "$checksum  $tarball.part" | sha256sum --check --quiet ||
  fail "$name does not have the SHA-256 that the signed index gives"
mv "$tarball.part" "$tarball"

rm -rf "$unpacked"
tar -xjf "$tarball" -C "$folder"
[[ -f $unpacked/dlib/all/source.cpp ]] || fail "$name holds no dlib-$upstream/dlib/all/source.cpp"
rm -f "$tarball"
rm -rf "$apt_dir"
echo "dlib $version source: $unpacked"

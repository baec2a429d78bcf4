#!/usr/bin/env bash
# Installs the Debian packages of the groups named as arguments, when any is missing:
#   run   what building and running the server and its tools needs (make run, install)
#   test  the test tools: GoogleTest, benchmark, mingw-w64, Wine, clang, Chromium
#         (make test and every target that uses one of them)
#   package  Debian's packaging tools: debhelper, lintian, scdoc for the manual pages,
#         and systemd's analyzer for the unit (make deb, make check-deb, make man)
# Checks with dpkg-query first, so a machine that has them all does no network work.
set -euo pipefail

run_packages=(
  build-essential cmake pkg-config
  libdlib-dev nlohmann-json3-dev libcurl4-openssl-dev prometheus-cpp-dev
  libmicrohttpd-dev libgnutls28-dev libsodium-dev   # the web administration
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64  # make check-windows
  wine wine64                                            # make check-wine
  wixl msitools                # make windows-msi, check-wine-programs: the installer
  curl bzip2   # make windows: dlib's source from the Debian archive
  etcd-server                  # the shared pool tests run a real etcd cluster
  faketime                     # a server's clock moved ahead (make reliability)
  openssl                      # and make the certificates of a TLS one
  clang libclang-rt-14-dev     # make check-thread-safety, make fuzz
  systemd                      # systemd-analyze (make check-unit)
  chromium                     # the status page in a real browser (make reliability)
  chromium-driver python3-selenium   # the web administration through WebDriver,
  libnss3-tools                # with the test certificate in the browser's trust store
)
package_packages=(
  debhelper dpkg-dev fakeroot lintian
  scdoc                        # the manual pages (docs/man)
  systemd                      # systemd-analyze verify of the installed unit
)

[[ $# -gt 0 ]] || set -- run
packages=()
for group in "$@"; do
  case $group in
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    package) packages+=("${package_packages[@]}") ;;
    *) echo "$0: unknown package group '$group' (run, test, package)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "Installing packages needs root: run this as root, or install them with sudo." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

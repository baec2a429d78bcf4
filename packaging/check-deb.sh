#!/usr/bin/env bash
# Installs the vorn-server package that make deb built (in OUT, default build-deb) on
# this machine with apt, checks it, then removes and purges it:
# - the package holds the programs, the unit, the manual pages and the documents;
# - vornctl --help and vornctl show run from /usr/bin;
# - the installed server serves its web administration over TLS (GnuTLS, linked, not
#   loaded by name) with the certificate it makes, and an account signs in;
# - the user vorn exists and owns /var/lib/vorn; the unit is installed but not enabled,
#   and systemd-analyze verify passes on it;
# - apt-get remove keeps /var/lib/vorn and what is in it; apt-get purge removes it and
#   the user.
# The machine may be shared: when a vorn-server package, a vorn user or /var/lib/vorn is
# there already, nothing is installed, and it says so. Whatever fails after the install,
# the package is purged on the way out. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
unit=/lib/systemd/system/vorn.service

fail() {
  echo "check-deb: FAILED: $*" >&2
  exit 1
}
step() { echo "check-deb: $*"; }

debs=("$out"/vorn-server_*.deb)
[[ -f ${debs[0]} ]] || fail "no vorn-server package in $out: run make deb first"
[[ ${#debs[@]} -eq 1 ]] || fail "more than one vorn-server package in $out: ${debs[*]}"
deb=$(realpath "${debs[0]}")
[[ $(id -u) -eq 0 ]] || fail "installing the package needs root"

step "contents of $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/vorn-server ./usr/bin/vorn-service ./usr/bin/vornctl \
    ./usr/bin/vorn-client ."$unit" ./usr/share/man/man8/vorn-server.8.gz \
    ./usr/share/man/man8/vorn-service.8.gz ./usr/share/man/man8/vornctl.8.gz \
    ./usr/share/man/man1/vorn-client.1.gz ./usr/share/doc/vorn-server/copyright \
    ./usr/share/doc/vorn-server/README.md.gz; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done

# Another copy of the server on this machine is not ours to touch.
status=$(dpkg-query -W -f='${db:Status-Abbrev}' vorn-server 2>/dev/null || true)
if [[ -n $status && $status != un* ]]; then
  step "SKIPPED the install: a vorn-server package is on this machine already ($status)"
  exit 0
fi
if getent passwd vorn >/dev/null || getent group vorn >/dev/null || [[ -e /var/lib/vorn ]]; then
  step "SKIPPED the install: a vorn user or group, or /var/lib/vorn, is on this machine already"
  exit 0
fi

installed=false
purge_on_exit() {
  if $installed; then
    echo "check-deb: purging vorn-server after a failure" >&2
    apt-get purge -y -qq vorn-server >/dev/null || true
  fi
}
trap purge_on_exit EXIT
export DEBIAN_FRONTEND=noninteractive

step "apt-get install $deb"
installed=true
apt-get install -y -qq --no-install-recommends "$deb"

step "the programs"
[[ $(command -v vornctl) == /usr/bin/vornctl ]] || fail "vornctl is not /usr/bin/vornctl"
/usr/bin/vornctl --help | grep -q '^Usage:' || fail "vornctl --help"
/usr/bin/vornctl show || fail "vornctl show"
/usr/bin/vornctl set pool 3 || fail "vornctl set pool 3"
/usr/bin/vorn-client --help | grep -q '^Usage:' || fail "vorn-client --help"

step "the web administration over TLS, from the installed programs"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
token_port=$(free_port)
web_port=$(free_port)
/usr/bin/vornctl set port "$token_port" >/dev/null
/usr/bin/vornctl set address 127.0.0.1 >/dev/null
/usr/bin/vornctl set admin-web "127.0.0.1:$web_port" >/dev/null
echo 'package password' | /usr/bin/vornctl admin-user add pat --role admin >/dev/null ||
  fail "vornctl admin-user add"
server_log=$(mktemp)
/usr/bin/vorn-server </dev/null >"$server_log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'Web administration at' "$server_log" && break
  sleep 0.1
done
grep -q 'Web administration at' "$server_log" || { kill "$server_pid"; cat "$server_log"; fail "no web administration"; }
ca=$(mktemp)
sed -n '/BEGIN CERTIFICATE/,/END CERTIFICATE/p' /var/lib/vorn/vorn_token_server.admin-web.pem >"$ca"
signin=$(curl -sS --cacert "$ca" -o /dev/null -w '%{http_code}' "https://127.0.0.1:$web_port/signin") ||
  { kill "$server_pid"; fail "curl could not reach the web administration over TLS"; }
kill -TERM "$server_pid"
wait "$server_pid" || true
rm -f "$ca" "$server_log"
[[ $signin == 200 ]] || fail "the sign-in page answered $signin"
[[ $(stat -c %a /var/lib/vorn/vorn_token_server.admin-web.pem) == 600 ]] ||
  fail "the made certificate's key is not 0600"
[[ $(stat -c %a /var/lib/vorn/admin-users) == 600 ]] || fail "the accounts file is not 0600"

step "the user and the state directory"
getent passwd vorn >/dev/null || fail "no user vorn"
[[ $(stat -c %U:%G /var/lib/vorn) == vorn:vorn ]] ||
  fail "/var/lib/vorn belongs to $(stat -c %U:%G /var/lib/vorn), not vorn:vorn"

step "the unit"
[[ -f $unit ]] || fail "no $unit"
[[ ! -e /etc/systemd/system/multi-user.target.wants/vorn.service ]] ||
  fail "the unit was enabled at install, before any port was set"
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"

step "apt-get remove: the state stays"
apt-get remove -y -qq vorn-server
[[ ! -e /usr/bin/vornctl && ! -e $unit ]] || fail "programs or unit left after remove"
[[ -f /var/lib/vorn/vorn_token_server.record ]] || fail "remove deleted the state record"
getent passwd vorn >/dev/null || fail "remove deleted the user vorn"

step "apt-get purge: the state and the user go"
apt-get purge -y -qq vorn-server
installed=false
[[ ! -e /var/lib/vorn ]] || fail "purge left /var/lib/vorn"
! getent passwd vorn >/dev/null || fail "purge left the user vorn"
! getent group vorn >/dev/null || fail "purge left the group vorn"
status=$(dpkg-query -W -f='${db:Status-Abbrev}' vorn-server 2>/dev/null || true)
[[ -z $status || $status == un* ]] || fail "vorn-server is still known to dpkg as '$status'"
leftover=$(find /etc/systemd /var/lib/systemd -name 'vorn.service*' 2>/dev/null || true)
[[ -z $leftover ]] || fail "purge left $leftover"

step "passed: installed, checked, removed and purged; nothing left"

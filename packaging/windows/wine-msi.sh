#!/usr/bin/env bash
# The Windows installer (build-msi.sh) under Wine's installer and service manager,
# its service answering on 127.0.0.1 from Linux. Run at the end of wine-programs.sh
# in its Wine prefix (WINEPREFIX, which holds a record of its own checks that the
# install's settings replace); alone, it makes a new prefix in a temporary folder.
#
#   packaging/windows/wine-msi.sh        (run by make check-wine-programs)
#
# What it shows:
# 1. The installer's tables (check-msi.sh).
# 2. A PORT or POOL that is not a number, and an ADDRESS with a backslash (which could
#    end its quotes), are refused before anything is installed.
# 3. msiexec /i vorn.msi PORT=.. ADDRESS=* POOL=.. /qn: the four programs in Program
#    Files\VORN, the settings in the record, the service automatic, running and
#    granting tokens over HTTP.
# 4. An upgrade to a package of the same programs with a higher version, given no
#    property: the lease granted before, the settings and the automatic start kept,
#    the service serving again.
# 5. Uninstall: the service and the programs gone, the state kept.
# 6. An install without PORT: the service on demand and not started, the installer's
#    log saying that vornctl set port comes first; its uninstall with KEEPSTATE=0
#    deletes the state.
#
# Wine's installer does not wait for a service to stop (Windows' does, ServiceControl
# Wait), so the service is stopped before an upgrade or an uninstall here.
#
# Environment: BUILD_WINDOWS (default build-windows), WINEPREFIX (a prefix to use).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
folder=${BUILD_WINDOWS:-$root/build-windows}

fail() {
  echo "Wine installer checks FAILED: $*" >&2
  exit 1
}

for tool in wine wineboot wineserver timeout mkfifo; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packaging/debian-packages.sh installs it)"
done

work=$(mktemp -d)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
own_prefix=false
if [[ -z ${WINEPREFIX:-} ]]; then
  export WINEPREFIX=$work/prefix
  own_prefix=true
fi
keeper_pid=
cleanup() {
  if [[ -n $keeper_pid ]]; then
    kill -9 "$keeper_pid" 2>/dev/null || true
    wait "$keeper_pid" 2>/dev/null || true
  fi
  if $own_prefix; then timeout 60 wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step() { echo "--- $*"; }

# The Windows path of a Linux file (Wine's drive Z: is the Linux root).
windows_path() { local path=${1//\//\\}; printf 'Z:%s' "$path"; }

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "no free port found"
}

# Sends REQUEST to 127.0.0.1:PORT and prints the answer's body.
grant_body() {
  local port=$1 token=$2 answer
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to 127.0.0.1:$port"
  printf 'GRANT /vorn/token?2&token=%s&login=ann&computer=PC7&version=7.1 HTTP/1.0\r\n\r\n' "$token" >&3
  answer=$(timeout 20 cat <&3 || true)
  exec 3>&-
  printf '%s' "${answer##*$'\r\n\r\n'}"
}

wait_listening() {
  local port=$1 deadline=$((SECONDS + 60))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the service does not listen on $port"
    sleep 0.3
  done
}

reg_exe="C:\\windows\\system32\\reg.exe"
service_key='HKLM\System\CurrentControlSet\Services\VornTokenServer'
record_key='HKLM\SOFTWARE\VORN\vorn_token_server'
installed=$WINEPREFIX/drive_c/Program\ Files/VORN
vornctl_exe="C:\\Program Files\\VORN\\vornctl.exe"
journal=$WINEPREFIX/drive_c/ProgramData/VORN/vorn_token_server.journal

service_state() { wine sc query VornTokenServer 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
service_start_type() {
  wine "$reg_exe" query "$service_key" /v Start 2>/dev/null | tr -d '\r' | awk '$1 == "Start" { print $3 }'
}
stop_service() {
  wine sc stop VornTokenServer >/dev/null || fail "sc stop"
  local deadline=$((SECONDS + 60))
  until [[ $(service_state) == STOPPED ]]; do
    ((SECONDS < deadline)) || fail "the service is not stopped 60 s after sc stop"
    sleep 0.3
  done
}
# msiexec with ARGUMENTS and a verbose log into $work/NAME.log; its exit status in
# EXIT_STATUS.
msiexec_logged() {
  local name=$1
  shift
  EXIT_STATUS=0
  timeout 180 wine msiexec "$@" /qn /l*v "$(windows_path "$work/$name.log")" >"$work/$name.out" 2>&1 ||
    EXIT_STATUS=$?
}
expect_success() {
  [[ $EXIT_STATUS -eq 0 ]] ||
    { tail -n 60 "$work/$1.log" >&2 || true; fail "msiexec ($1) ended with $EXIT_STATUS (its log's end above)"; }
}

version=$(sed -n 's/^inline constexpr char serverVersion\[\] = "VORN_v\([^"]*\)";/\1/p' "$root/tokens/grant_text.h")
next_version=${version%.*}.$((${version##*.} + 1))
msi=$work/vorn-$version.msi
next_msi=$work/vorn-$next_version.msi
BUILD_WINDOWS=$folder "$root/packaging/windows/build-msi.sh" --output "$msi" >/dev/null
BUILD_WINDOWS=$folder "$root/packaging/windows/build-msi.sh" --version "$next_version" --output "$next_msi" >/dev/null

step "the installer's tables"
"$root/packaging/windows/check-msi.sh" "$msi"

if $own_prefix; then
  echo "Making a Wine prefix in $WINEPREFIX"
  timeout 240 wineboot --init >"$work/wineboot.log" 2>&1 ||
    { cat "$work/wineboot.log" >&2; fail "wineboot could not make the prefix"; }
fi
# A prefix used before may still run programs of the checks before (a service, what a
# command left behind): the installer starts from a quiet one.
$own_prefix || timeout 60 wineserver -k >/dev/null 2>&1 || true
timeout 120 wineserver -w || fail "the prefix did not fall idle within 120 seconds"

# Wine ends a service's process once no program of the user's runs in the prefix: a
# command prompt waiting for its input keeps the service alive meanwhile.
mkfifo "$work/keeper-input"
wine cmd.exe <"$work/keeper-input" >"$work/keeper.txt" 2>&1 &
keeper_pid=$!
exec {keeper_input}>"$work/keeper-input"

port=$(free_port)
# Beyond the leases that a prefix used before may hold.
pool=25

step "a PORT or POOL that is not only digits, an ADDRESS with a backslash: refused, nothing installed"
# Each value with the action that refuses it, as the installer's log names it.
refusals=(
  "PORT=$port pool 9" RefusePortNotFrom1To65535
  "PORT=-$port" RefusePortNotFrom1To65535
  "POOL=$pool x" RefusePoolNotFrom0To1000000
  "ADDRESS=127.0.0.1\\" RefuseAddressWithQuoteOrBackslash
)
for ((i = 0; i < ${#refusals[@]}; i += 2)); do
  refused=${refusals[i]}
  msiexec_logged refused /i "$(windows_path "$msi")" "$refused"
  [[ $EXIT_STATUS -ne 0 ]] || fail "msiexec installed with $refused"
  # (Windows logs a failed action with 3, Wine with 0.)
  grep -q "Action ended .*: ${refusals[i + 1]}\. Return value [03]" "$work/refused.log" ||
    { cat "$work/refused.log" >&2; fail "$refused was not refused by ${refusals[i + 1]}"; }
  [[ ! -e $installed/vornctl.exe ]] || fail "$refused installed vornctl.exe all the same"
  [[ -z $(service_state) ]] || fail "$refused registered the service all the same"
done

step "msiexec /i PORT=$port ADDRESS=* POOL=$pool: a serving service"
msiexec_logged install /i "$(windows_path "$msi")" PORT="$port" "ADDRESS=*" POOL="$pool"
expect_success install
for program in vorn-server.exe vorn-service.exe vornctl.exe vorn-client.exe; do
  [[ -f $installed/$program ]] || fail "$program is not in Program Files\\VORN"
done
[[ $(service_start_type) == 0x2 ]] || fail "the service does not start automatically: Start $(service_start_type)"
wait_listening "$port"
[[ $(service_state) == RUNNING ]] || fail "the service is $(service_state), not RUNNING"
first=$(grant_body "$port" MSI1)
[[ $first =~ ^[A-Pa-p]+$ ]] || fail "the installed service gave no grant: $first"
wine "$vornctl_exe" show >"$work/show.txt" 2>&1 || { cat "$work/show.txt" >&2; fail "vornctl.exe show"; }
for line in "Port: $port" "Listening address: all interfaces" "Pool size: $pool" "Token MSI1"; do
  grep -qF "$line" "$work/show.txt" || { cat "$work/show.txt" >&2; fail "vornctl.exe show has no \"$line\""; }
done

step "an upgrade to version $next_version keeps the lease, the settings and the automatic start"
stop_service
msiexec_logged upgrade /i "$(windows_path "$next_msi")"
expect_success upgrade
[[ $(service_start_type) == 0x2 ]] || fail "after the upgrade the service starts $(service_start_type), not automatically"
wait_listening "$port"
second=$(grant_body "$port" MSI2)
[[ $second =~ ^[A-Pa-p]+$ ]] || fail "the upgraded service gave no grant: $second"
wine "$vornctl_exe" show >"$work/show.txt" 2>&1 || { cat "$work/show.txt" >&2; fail "vornctl.exe show"; }
for line in "Port: $port" "Pool size: $pool" "Token MSI1" "Token MSI2"; do
  grep -qF "$line" "$work/show.txt" ||
    { cat "$work/show.txt" >&2; fail "after the upgrade vornctl.exe show has no \"$line\""; }
done

step "uninstall removes the service and the programs, and keeps the state"
stop_service
msiexec_logged uninstall /x "$(windows_path "$next_msi")"
expect_success uninstall
[[ -z $(service_state) ]] || fail "the service is still there after uninstall: $(service_state)"
for program in vorn-server.exe vorn-service.exe vornctl.exe vorn-client.exe; do
  [[ ! -e $installed/$program ]] || fail "$program is still there after uninstall"
done
wine "$reg_exe" query "$record_key" >/dev/null 2>&1 || fail "uninstall deleted the record without KEEPSTATE=0"
[[ -f $journal ]] || fail "uninstall deleted the journal without KEEPSTATE=0"

step "an install without PORT: the service on demand, the log says vornctl set port comes first"
msiexec_logged on-demand /i "$(windows_path "$next_msi")"
expect_success on-demand
[[ $(service_start_type) == 0x3 ]] || fail "without PORT the service starts $(service_start_type), not on demand"
[[ $(service_state) == STOPPED ]] || fail "without PORT the service is $(service_state), not STOPPED"
grep -qF "vornctl set port" "$work/on-demand.log" || fail "the installer's log does not say that vornctl set port comes first"

step "uninstall with KEEPSTATE=0 deletes the state"
msiexec_logged remove-state /x "$(windows_path "$next_msi")" KEEPSTATE=0
expect_success remove-state
[[ -z $(service_state) ]] || fail "the service is still there after uninstall"
if wine "$reg_exe" query "$record_key" >/dev/null 2>&1; then fail "the record is still there after KEEPSTATE=0"; fi
[[ ! -e $journal ]] || fail "the journal is still there after KEEPSTATE=0"

kill -9 "$keeper_pid"
wait "$keeper_pid" 2>/dev/null || true
keeper_pid=
exec {keeper_input}>&-
echo "Wine installer checks passed: tables, refused values, install with settings, a serving service," \
  "upgrade keeping the leases, uninstall keeping the state, an install on demand, KEEPSTATE=0"

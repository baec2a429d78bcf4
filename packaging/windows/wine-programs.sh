#!/usr/bin/env bash
# The Windows programs (make windows) under Wine, in a new Wine prefix made in a
# temporary folder and removed afterwards, beside the Linux server (make build), on
# 127.0.0.1 only. No display is needed.
#
#   packaging/windows/wine-programs.sh          (or: make check-wine-programs)
#
# What it shows:
# 1. The console session through a pipe: a reserved port, one out of range, then a good
#    one, the address, the start screen; the same session of the Linux server, given
#    the same lines, prints the same text.
# 2. One table of requests (grants, renewals in every form, a return, the probe, the
#    refusal of a full pool, the status page, requests that are not served), sent from
#    Linux to each server in turn on the same port: the answers are the same byte for
#    byte once these are masked, which depend on the clock or the host:
#      - the body of an answer to a grant that holds a grant text (letters A to P, a to
#        p only), and that answer's Content-Length: the text carries the grant and
#        expiry times and the server identifier, made from the host;
#      - in the status page, every date and time (MM/DD/YY hh:mm:ss).
#    The renewals and the return are built from each server's own grant texts.
# 3. A %ProgramData%\VORN that another user made first (when run as root) refused by
#    vornctl.exe, which writes no record.
#    The record in Wine's registry (reg query), vornctl.exe set pool on the stored
#    record and, while the server runs, vornctl.exe show through the administrator's
#    pipe; vornctl.exe policy check of policies with Windows line ends against the
#    running server's pool, and policy load: a grant refused at once, the client's lease
#    kept, the policy kept beside the journal; a second instance is refused; after a
#    crash (kill -9) a new start loads the leases and the policy; uninstall deletes the
#    record.
# 4. The service under Wine's service manager: sc create, sc start, grants over HTTP,
#    sc stop; the journal under %ProgramData%\VORN; the start's and the stop's event
#    reports, read in Wine's trace (Wine keeps no event log).
# 5. The client library: its behaviour table (tools/client/behaviour_table.h, the one
#    the Linux tests run) through vornclient.dll; the README's example, linked to the
#    DLL, against the Linux server: a server that is not there, a full pool, then a
#    token held and handed back (the server's status and usage log show it back); the
#    C example finds the server answering. vorn-client.exe against the same server:
#    acquire, renew, release and probe with the Linux program's output and exit codes;
#    exec holding the token while its command runs (vornctl status shows it in use),
#    the command's arguments arriving as given (blanks, quotes, backslashes, an empty
#    one), its exit code returned and the token handed back; a second exec --wait
#    running cmd /c once the first handed the token back; what a command left running
#    ended with it by the job object; a command that is not there (127). Console
#    control events and the job object ending the command when vorn-client.exe is
#    killed are shown on Windows only (docs/windows.md).
#
# Environment: BUILD_WINDOWS (default build-windows), BUILD (the Linux build, default
# build).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
windows_bin=${BUILD_WINDOWS:-$root/build-windows}/bin
windows_client=${BUILD_WINDOWS:-$root/build-windows}/client
windows_tests=${BUILD_WINDOWS:-$root/build-windows}/tests
linux_build=${BUILD:-$root/build}
linux_server=$linux_build/vorn-server
linux_vornctl=$linux_build/tools/vornctl/vornctl

fail() {
  echo "Wine program checks FAILED: $*" >&2
  exit 1
}

for tool in wine wineboot wineserver timeout mkfifo pgrep; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packaging/debian-packages.sh installs it)"
done
for program in "$windows_bin/vorn-server.exe" "$windows_bin/vornctl.exe" "$windows_client/bin/hold-token.exe" \
  "$windows_client/bin/probe-server.exe" \
  "$windows_bin/vorn-client.exe" "$windows_tests/client-behaviour.exe" "$windows_tests/exec-target.exe" \
  "$linux_server" "$linux_vornctl" "$linux_build/tools/client/vorn-client"; do
  [[ -x $program || -f $program ]] || fail "$program is missing (make windows build)"
done

work=$(mktemp -d)
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# Without these, making the prefix would offer to download the .NET and HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The Linux server keeps its state in a folder of its own.
export STATE_DIRECTORY=$work/linux-state
mkdir -p "$STATE_DIRECTORY"
# The processes this script started, ended by their ids at the end.
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  # Ends this prefix's server and the processes it still runs (services, helpers).
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step() { echo "--- $*"; }

# A port nothing listens on, above the ones systems hand out to clients of their own.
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

# Waits until FILE holds TEXT (fixed string), for at most SECONDS.
wait_for_text() {
  local file=$1 text=$2 seconds=$3
  local deadline=$((SECONDS + seconds))
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "--- $file:" >&2; cat "$file" >&2 || true; fail "no \"$text\" within $seconds s"; }
    sleep 0.3
  done
}

# Sends the request REQUEST (\r and \n written as such) to 127.0.0.1:PORT and prints
# everything the server sends back until it closes the connection (nothing when it
# closes without a byte).
exchange() {
  local port=$1 request=$2
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect to 127.0.0.1:$port"
  printf '%b' "$request" >&3
  timeout 20 cat <&3 || true
  exec 3>&-
}

# A program whose standard input is a pipe this script writes to: SESSION_INPUT names
# the pipe, SESSION_PID the program's process, its output goes to OUTPUT.
start_session() {
  local output=$1
  shift
  local fifo=$work/input-$RANDOM
  mkfifo "$fifo"
  "$@" <"$fifo" >"$output" 2>&1 &
  SESSION_PID=$!
  started+=("$SESSION_PID")
  # Held open for writing, so that the program never sees its input end.
  exec {SESSION_FD}>"$fifo"
  SESSION_INPUT=$fifo
}
type_line() { printf '%s\n' "$1" >&"$SESSION_FD"; }
end_input() { exec {SESSION_FD}>&-; }

# Waits up to SECONDS for process PID, started by this script, to end; its exit status
# is then in EXIT_STATUS.
wait_exit() {
  local pid=$1 seconds=$2
  local deadline=$((SECONDS + seconds))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "process $pid did not end within $seconds s"
    sleep 0.3
  done
  EXIT_STATUS=0
  wait "$pid" || EXIT_STATUS=$?
}

# The protocol's reply encoding (docs/protocol.md): each byte i of a text, XORed with
# (173 + (i mod 256) * 59) mod 256, as an upper-case letter A-P and a lower-case a-p.
encode_text() {
  local text=$1 out="" i byte mixed
  for ((i = 0; i < ${#text}; i++)); do
    printf -v byte '%d' "'${text:i:1}"
    mixed=$((byte ^ ((173 + (i % 256) * 59) % 256)))
    out+=$(printf "\\x$(printf %02x $((65 + (mixed >> 4))))\\x$(printf %02x $((97 + (mixed & 15))))")
  done
  printf '%s' "$out"
}
decode_text() {
  local text=$1 out="" i upper lower byte
  for ((i = 0; i < ${#text} / 2; i++)); do
    printf -v upper '%d' "'${text:2*i:1}"
    printf -v lower '%d' "'${text:2*i+1:1}"
    byte=$((((upper - 65) * 16 + lower - 97) ^ ((173 + (i % 256) * 59) % 256)))
    out+=$(printf "\\x$(printf %02x "$byte")")
  done
  printf '%s' "$out"
}
# The encoded renewal text a client builds from the encoded grant text GRANT for the
# token identifier TOKEN: VORNRENEW-<token>-<version>-<server id>-<grant time>.
renewal_text() {
  local grant fields
  grant=$(decode_text "$1")
  [[ $grant == VORNGRANT-* ]] || fail "not a grant text: $1"
  IFS=- read -r -a fields <<<"$grant"
  encode_text "VORNRENEW-$2-${fields[2]}-${fields[3]}-${fields[4]}"
}

# The masks of the comparison (see the head of this file).
mask() {
  sed -E \
    -e 's#[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#<time>#g' \
    -e 's#^[A-Pa-p]{16,}$#<grant text>#'
}
# An answer with its line ends made visible and the masks applied; a masked grant
# text also masks the answer's length.
masked_answer() {
  local answer
  answer=$(sed -e 's/\r/\\r/g' | mask)
  if grep -q '^<grant text>$' <<<"$answer"; then
    answer=$(sed -E 's/^Content-Length: [0-9]+\\r$/Content-Length: <length>\\r/' <<<"$answer")
  fi
  printf '%s\n' "$answer"
}

echo "Making a Wine prefix in $WINEPREFIX (the first start of a prefix takes a while)"
timeout 240 wineboot --init >"$work/wineboot.log" 2>&1 ||
  { cat "$work/wineboot.log" >&2; fail "wineboot could not make the prefix"; }
timeout 120 wineserver -w || fail "the new prefix did not fall idle within 120 seconds"

program_folder=$WINEPREFIX/drive_c/vorn
mkdir -p "$program_folder"
cp "$windows_bin/vorn-server.exe" "$windows_bin/vornctl.exe" "$program_folder/"
server_exe="C:\\vorn\\vorn-server.exe"
vornctl_exe="C:\\vorn\\vornctl.exe"
reg_exe="C:\\windows\\system32\\reg.exe"
record_key='HKLM\SOFTWARE\VORN\vorn_token_server'

port=$(free_port)
reserved_port=6000
pool=2

# ---------------------------------------------------------------------------------
step "a %ProgramData%\\VORN that another user made first is refused, and nothing is written"
# Wine takes a file's owner from its Unix file, so only root can make a folder there
# that another user owns.
if [[ $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1; then
  planted=$WINEPREFIX/drive_c/ProgramData/VORN
  install -d -o nobody -m 0777 "$planted"
  printf 'forged\n' >"$planted/vorn_token_server.journal"
  status=0
  wine "$vornctl_exe" set pool "$pool" >"$work/planted.txt" 2>&1 || status=$?
  grep -qF "neither SYSTEM nor the Administrators" "$work/planted.txt" ||
    { cat "$work/planted.txt" >&2; fail "vornctl.exe did not refuse a folder that another user owns"; }
  [[ $status -ne 0 ]] || fail "vornctl.exe set pool succeeded over a folder that another user owns"
  if wine "$reg_exe" query "$record_key" >/dev/null 2>&1; then fail "a record was written all the same"; fi
  [[ $(cat "$planted/vorn_token_server.journal") == forged ]] || fail "the planted journal was changed"
  rm -rf "$planted"
else
  echo "(skipped: only root can make a folder that another user owns)"
fi

step "vornctl.exe sets the pool on a record that does not exist yet"
wine "$vornctl_exe" set pool "$pool" >"$work/set-pool.txt" 2>&1 || { cat "$work/set-pool.txt" >&2; fail "vornctl.exe set pool"; }
grep -qF "Pool size set to $pool." "$work/set-pool.txt" || { cat "$work/set-pool.txt" >&2; fail "vornctl.exe set pool did not say so"; }
wine "$reg_exe" query "$record_key" >"$work/reg.txt" 2>&1 || { cat "$work/reg.txt" >&2; fail "reg query finds no record after vornctl.exe set pool"; }
grep -q "REG_BINARY" "$work/reg.txt" || { cat "$work/reg.txt" >&2; fail "the record is not a REG_BINARY value"; }
"$linux_vornctl" set pool "$pool" >/dev/null

# ---------------------------------------------------------------------------------
# The same console lines and the same requests for each server, one after the other on
# the same port and address.
console_lines=("$reserved_port" 70000 "$port" 127.0.0.1)
requests=(
  "GET /vorn/probe HTTP/1.0\r\n\r\n"
  "GET / HTTP/1.0\r\n\r\n"
  "GRANT /vorn/token?2&token=A1B2C3D4&login=ann&computer=PC7&version=7.1 HTTP/1.0\r\n\r\n"
  "GRANT /vorn/token?computer=B2&login=bob HTTP/1.0\r\n\r\n"
  "GRANT /vorn/token?2&token=C3&login=cy&computer=PC9&version=7.1 HTTP/1.0\r\n\r\n"
  "RENEW /vorn/token?2&{renewal 3 A1B2C3D4} HTTP/1.0\r\n\r\n"
  "RENEW /vorn/token/2/{renewal 3 A1B2C3D4} HTTP/1.0\r\n\r\n"
  "RENEW /vorn/token?{renewal 4 B2} HTTP/1.0\r\n\r\n"
  "GET / HTTP/1.0\r\n\r\n"
  "RETURN /vorn/token?2&{renewal 4 B2} HTTP/1.0\r\n\r\n"
  "GRANT /vorn/token?2&token=C3&login=cy&computer=PC9&version=7.1 HTTP/1.0\r\n\r\n"
  "GRANT /vorn/token?3&token=D4 HTTP/1.0\r\n\r\n"
  "GET /elsewhere HTTP/1.0\r\n\r\n"
  "PROBE /vorn/probe HTTP/1.1\r\nHost: x\r\n\r\n"
  "GET / HTTP/1.0\r\n\r\n"
)

# Runs the console session and the table against one server; SIDE names the files.
serve_table() {
  local side=$1
  shift
  local console=$work/$side-console.txt answers=$work/$side-answers.txt
  start_session "$console" "$@"
  wait_for_text "$console" "Enter the TCP port" 120
  type_line "${console_lines[0]}"
  wait_for_text "$console" "reserved for another protocol" 30
  type_line "${console_lines[1]}"
  wait_for_text "$console" "must be a number from 1 to 65535" 30
  type_line "${console_lines[2]}"
  wait_for_text "$console" "Enter the IP address" 30
  type_line "${console_lines[3]}"
  wait_for_text "$console" "Commands:" 60
  local deadline=$((SECONDS + 60))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the $side server does not listen on $port"
    sleep 0.3
  done
  : >"$answers"
  local grants=() i request answer body
  for i in "${!requests[@]}"; do
    request=${requests[$i]}
    # {renewal N TOKEN}: the renewal text for TOKEN from the answer to request N.
    while [[ $request =~ \{renewal\ ([0-9]+)\ ([A-Za-z0-9]+)\} ]]; do
      request=${request/"${BASH_REMATCH[0]}"/$(renewal_text "${grants[${BASH_REMATCH[1]}]}" "${BASH_REMATCH[2]}")}
    done
    answer=$(exchange "$port" "$request"; echo x)
    answer=${answer%x}
    body=${answer##*$'\r\n\r\n'}
    grants[$((i + 1))]=$body
    printf '=== request %d: %s\n' "$((i + 1))" "${requests[$i]}" >>"$answers"
    printf '%s' "$answer" | masked_answer >>"$answers"
  done
}

step "the Linux server: console session and the table of requests"
serve_table linux "$linux_server"
linux_pid=$SESSION_PID
kill -TERM "$linux_pid"
wait_exit "$linux_pid" 30
[[ $EXIT_STATUS == 0 ]] || fail "the Linux server ended with $EXIT_STATUS after SIGTERM"
end_input

step "vorn-server.exe: console session and the table of requests"
serve_table windows wine "$server_exe"
windows_pid=$SESSION_PID
windows_input=$SESSION_FD

if ! diff -u "$work/linux-answers.txt" "$work/windows-answers.txt" >"$work/answers.diff"; then
  cat "$work/answers.diff" >&2
  fail "the Windows server answered otherwise than the Linux server (diff above: - Linux, + Windows)"
fi
echo "${#requests[@]} requests answered alike"
mask <"$work/linux-console.txt" | tr -d '\r' >"$work/linux-console.masked"
mask <"$work/windows-console.txt" | tr -d '\r' >"$work/windows-console.masked"
# The Linux session went on to its stop; the Windows one is still serving.
head -c "$(wc -c <"$work/windows-console.masked")" "$work/linux-console.masked" >"$work/linux-console.head"
if ! diff -u "$work/linux-console.head" "$work/windows-console.masked" >"$work/console.diff"; then
  cat "$work/console.diff" >&2
  fail "the Windows console session printed otherwise than the Linux one (diff above)"
fi
echo "the console sessions printed alike"

# ---------------------------------------------------------------------------------
step "a second instance is refused"
status=0
timeout 120 wine "$server_exe" </dev/null >"$work/second.txt" 2>&1 || status=$?
grep -qF "Another VORN token server is already running on this computer." "$work/second.txt" ||
  { cat "$work/second.txt" >&2; fail "a second instance was not refused with its text"; }
[[ $status -eq 10 ]] || fail "a second instance ended with $status, not 10"

step "vornctl.exe show through the administrator's pipe, while the server runs"
wine "$vornctl_exe" show >"$work/show.txt" 2>&1 || { cat "$work/show.txt" >&2; fail "vornctl.exe show"; }
for line in "Server: running" "Leases: 2" "Token A1B2C3D4" "Token C3"; do
  grep -qF "$line" "$work/show.txt" || { cat "$work/show.txt" "$work/windows-answers.txt" >&2; fail "vornctl.exe show has no \"$line\""; }
done

step "vornctl.exe policy check, with Windows line ends, against the running server's pool"
printf 'GROUP design ann bob\r\nRESERVE 1 GROUP design\r\nMAX 1 EACH_USER\r\n' >"$program_folder/seats.policy"
wine "$vornctl_exe" policy check 'C:\vorn\seats.policy' >"$work/policy.txt" 2>&1 ||
  { cat "$work/policy.txt" >&2; fail "vornctl.exe policy check refused a good policy"; }
grep -qF "1 group, 2 rules; reservations 1 of $pool tokens" "$work/policy.txt" ||
  { cat "$work/policy.txt" >&2; fail "vornctl.exe policy check did not sum the policy up against the pool of $pool"; }
printf 'GROUP design ann bob\r\nRESERVE 3 GROUP design\r\n' >"$program_folder/over.policy"
status=0
wine "$vornctl_exe" policy check 'C:\vorn\over.policy' >"$work/policy-over.txt" 2>&1 || status=$?
[[ $status -ne 0 ]] || { cat "$work/policy-over.txt" >&2; fail "vornctl.exe policy check passed reservations beyond the pool"; }
grep -qF 'C:\vorn\over.policy:2:' "$work/policy-over.txt" ||
  { cat "$work/policy-over.txt" >&2; fail "vornctl.exe policy check did not name the line of the reservation"; }
grep -qF "reservations add up to 3, more than the pool of $pool tokens" "$work/policy-over.txt" ||
  { cat "$work/policy-over.txt" >&2; fail "vornctl.exe policy check did not say why"; }

step "vornctl.exe policy load: applied by the running server at once, kept beside the journal"
printf 'EXCLUDE USER CY\r\n' >"$program_folder/no-cy.policy"
wine "$vornctl_exe" policy load 'C:\vorn\no-cy.policy' >"$work/policy-load.txt" 2>&1 ||
  { cat "$work/policy-load.txt" >&2; fail "vornctl.exe policy load refused a good policy"; }
[[ -s $WINEPREFIX/drive_c/ProgramData/VORN/vorn_token_server.policy ]] ||
  fail "the policy is not kept in %ProgramData%\\VORN"
# cy asks again for the token it holds: the policy refuses, with the reply of a full
# pool, and the lease it holds stays.
refused=$(exchange "$port" 'GRANT /vorn/token?2&token=C3&login=cy&computer=PC9&version=7.1 HTTP/1.0\r\n\r\n')
[[ ${refused##*$'\r\n\r\n'} == NOTOKEN ]] || fail "the policy did not refuse cy: $refused"
wine "$vornctl_exe" policy show >"$work/policy-show.txt" 2>&1 || { cat "$work/policy-show.txt" >&2; fail "vornctl.exe policy show"; }
grep -qF "line 1  EXCLUDE USER CY: 1 token held by its clients" "$work/policy-show.txt" ||
  { cat "$work/policy-show.txt" >&2; fail "vornctl.exe policy show did not show the rule with cy's lease"; }

step "a crash (kill -9) loses no lease: a new start loads them from the record and the journal"
# (Wine passes no Ctrl+C from a signal to a program whose input is a pipe; the clean
# stop is shown on Linux, where the console code is the same.)
kill -KILL "$windows_pid"
wait_exit "$windows_pid" 60
exec {windows_input}>&-
start_session "$work/restart-console.txt" wine "$server_exe"
wait_for_text "$work/restart-console.txt" "Commands:" 120
restart_pid=$SESSION_PID
status_page=$(exchange "$port" 'GET / HTTP/1.0\r\n\r\n')
for token in A1B2C3D4 C3; do
  grep -qF ">$token<" <<<"$status_page" || fail "after the restart the status page has no lease $token"
done
wine "$vornctl_exe" policy show >"$work/policy-restart.txt" 2>&1
grep -qF "EXCLUDE USER CY" "$work/policy-restart.txt" ||
  { cat "$work/policy-restart.txt" >&2; fail "after the restart the policy is not in force"; }

step "uninstall deletes the record"
type_line uninstall
# As a console window does, the program waits for a key before it closes.
wait_for_text "$work/restart-console.txt" "Press any key to continue" 60
type_line ""
wait_exit "$restart_pid" 60
end_input
if wine "$reg_exe" query "$record_key" >/dev/null 2>&1; then fail "the record is still there after uninstall"; fi

# ---------------------------------------------------------------------------------
step "the service under Wine's service manager"
# The service's event reports are read in Wine's trace: once every process of the
# prefix has ended, the next command starts the service manager anew, which passes its
# trace channels and its standard error on to the service it starts.
timeout 60 wineserver -w || fail "the prefix did not fall idle within 60 seconds"
service_trace=$work/services-trace.txt
traced_wine() { WINEDEBUG="-all,fixme+advapi,+eventlog" wine "$@" 2>>"$service_trace"; }
# Wine counts a service's process among its own system processes, which it ends once
# no program of the user's runs in the prefix: a command prompt waiting for its input
# keeps the service alive between the commands below.
start_session "$work/keeper.txt" traced_wine cmd.exe
keeper_pid=$SESSION_PID
traced_wine "$vornctl_exe" set port "$port" >/dev/null
traced_wine "$vornctl_exe" set address 127.0.0.1 >/dev/null
traced_wine "$vornctl_exe" set pool 1 >/dev/null
cp "$program_folder/vorn-server.exe" "$program_folder/vorn-service.exe"
traced_wine sc create VornTokenServer binPath= "C:\\vorn\\vorn-service.exe" >"$work/sc.txt" ||
  { cat "$work/sc.txt" >&2; fail "sc create"; }
traced_wine sc start VornTokenServer >>"$work/sc.txt" || { cat "$work/sc.txt" >&2; fail "sc start"; }
deadline=$((SECONDS + 120))
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  ((SECONDS < deadline)) || { cat "$work/sc.txt" "$service_trace" >&2; fail "the service does not listen on $port"; }
  sleep 0.5
done
grant=$(exchange "$port" 'GRANT /vorn/token?2&token=S1&login=svc&computer=PC1&version=7.1 HTTP/1.0\r\n\r\n')
[[ ${grant##*$'\r\n\r\n'} =~ ^[A-Pa-p]+$ ]] || fail "the service gave no grant: $grant"
full=$(exchange "$port" 'GRANT /vorn/token?2&token=S2&login=svc&computer=PC1&version=7.1 HTTP/1.0\r\n\r\n')
[[ ${full##*$'\r\n\r\n'} == NOTOKEN ]] || fail "the service's full pool answered: $full"
journal=$WINEPREFIX/drive_c/ProgramData/VORN/vorn_token_server.journal
[[ -s $journal ]] || fail "no journal at %ProgramData%\\VORN after a grant"
traced_wine sc stop VornTokenServer >>"$work/sc.txt" || { cat "$work/sc.txt" >&2; fail "sc stop"; }
deadline=$((SECONDS + 60))
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the service still listens 60 s after sc stop"
  sleep 0.5
done
deadline=$((SECONDS + 60))
until traced_wine sc query VornTokenServer | grep -q STOPPED; do
  ((SECONDS < deadline)) || fail "the service is not stopped 60 s after sc stop"
  sleep 0.5
done
traced_wine sc delete VornTokenServer >/dev/null || true
# Ended by its id: the end of its input may never reach it, as a program that Wine
# started meanwhile can hold the pipe open.
kill -KILL "$keeper_pid"
wait_exit "$keeper_pid" 60
end_input
timeout 60 wineserver -w || true
for text in "Service is running." "Service is stopped."; do
  grep -q "eventlog:ReportEventW L\"$text\"" "$service_trace" ||
    { cat "$work/sc.txt" "$service_trace" >&2; fail "no event report \"$text\" in Wine's trace"; }
done

# ---------------------------------------------------------------------------------
step "the client library: its behaviour table through vornclient.dll and Winsock"
cp "$windows_client/bin/vornclient.dll" "$windows_tests/client-behaviour.exe" "$program_folder/"
status=0
timeout 120 wine "C:\\vorn\\client-behaviour.exe" >"$work/client-behaviour.txt" 2>&1 || status=$?
cat "$work/client-behaviour.txt"
[[ $status -eq 0 ]] || fail "client-behaviour.exe ended with $status: cases of the table failed (above)"

step "the client library: the example linked to vornclient.dll, against the Linux server"
# The README's example holds token A1B2C3D4 through a LeaseHolder and hands it back as
# it ends. The Linux server runs in service mode (it starts at once on its stored
# settings) on a state of its own, with one token.
cp "$windows_client/bin/hold-token.exe" "$windows_client/bin/probe-server.exe" "$program_folder/"
hold_token_exe="C:\\vorn\\hold-token.exe"
export STATE_DIRECTORY=$work/client-state VORN_EVENT_LOG_FILE=$work/client-events.log
mkdir -p "$STATE_DIRECTORY"
"$linux_vornctl" set pool 1 >/dev/null
"$linux_vornctl" set address 127.0.0.1 >/dev/null
"$linux_vornctl" set port "$port" >/dev/null
ln -s "$(realpath "$linux_server")" "$work/vorn-service"
"$work/vorn-service" >"$work/client-server.txt" 2>&1 &
client_server_pid=$!
started+=("$client_server_pid")
deadline=$((SECONDS + 60))
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  ((SECONDS < deadline)) || { cat "$work/client-server.txt" >&2; fail "the Linux server does not listen on $port"; }
  sleep 0.3
done
linux_client=$linux_build/tools/client/vorn-client
# Runs the example with ADDRESS; its exit status is then in EXIT_STATUS, its output in
# $work/hold-token.txt.
hold_token() {
  EXIT_STATUS=0
  timeout 120 wine "$hold_token_exe" "$1" >"$work/hold-token.txt" 2>&1 || EXIT_STATUS=$?
}
expect_no_token() {
  if [[ $EXIT_STATUS -ne 1 ]] || ! grep -qF "no token: $1" "$work/hold-token.txt"; then
    cat "$work/hold-token.txt" >&2
    fail "hold-token.exe at $2 ended with $EXIT_STATUS, not \"no token: $1\""
  fi
}
hold_token "http://127.0.0.1:$(free_port)"
expect_no_token "server unreachable" "a port where nothing listens"
# The only token lent to a Linux client: the example is told that none is free.
other=$("$linux_client" acquire --server "http://127.0.0.1:$port" --token-id OTHER) ||
  fail "vorn-client could not acquire the only token"
hold_token "http://127.0.0.1:$port"
expect_no_token "no token free" "a full pool"
# shellcheck disable=SC2086  # the arguments acquire printed
"$linux_client" release --server "http://127.0.0.1:$port" $other >/dev/null
hold_token "http://127.0.0.1:$port"
if [[ $EXIT_STATUS -ne 0 ]] || ! tr -d '\r' <"$work/hold-token.txt" | grep -qxF "holding token A1B2C3D4"; then
  cat "$work/hold-token.txt" >&2
  fail "hold-token.exe held no token (exit status $EXIT_STATUS)"
fi
in_use=$("$linux_vornctl" status)
[[ $in_use == *", 0 in use,"* ]] || fail "hold-token.exe left its token out: $in_use"
# The usage log (written within a second) shows the grant and the return by the client.
usage_log=$STATE_DIRECTORY/vorn_token_server.usage.jsonl
deadline=$((SECONDS + 10))
returned_line='/"event":"end"/ && /"how":"returned"/ && /"token":"A1B2C3D4"/ { found = 1 }'
until [[ -f $usage_log ]] && awk "$returned_line END { exit !found }" "$usage_log"; do
  ((SECONDS < deadline)) || { cat "$usage_log" >&2; fail "the usage log shows no return of A1B2C3D4"; }
  sleep 0.3
done
grep -q '"event":"grant".*"token":"A1B2C3D4"' "$usage_log" ||
  { cat "$usage_log" >&2; fail "the usage log shows no grant of A1B2C3D4"; }
# The C example, through the C interface alone.
status=0
timeout 120 wine "C:\\vorn\\probe-server.exe" "http://127.0.0.1:$port" >"$work/probe-server.txt" 2>&1 || status=$?
if [[ $status -ne 0 ]] || ! tr -d '\r' <"$work/probe-server.txt" | grep -qxF "the server answers"; then
  cat "$work/probe-server.txt" >&2
  fail "probe-server.exe did not find the server answering (exit status $status)"
fi

step "vorn-client.exe: acquire, renew, release and probe against the Linux server"
cp "$windows_bin/vorn-client.exe" "$windows_tests/exec-target.exe" "$program_folder/"
client_exe="C:\\vorn\\vorn-client.exe"
server_url="http://127.0.0.1:$port"
# Runs vorn-client.exe with the arguments given: its standard output, line ends made
# Unix ones, in CLIENT_OUTPUT, its exit status in EXIT_STATUS, its standard error in
# $work/client-errors.txt.
windows_client() {
  EXIT_STATUS=0
  CLIENT_OUTPUT=$(timeout 60 wine "$client_exe" "$@" 2>"$work/client-errors.txt" | tr -d '\r') ||
    EXIT_STATUS=$?
}
# Fails with WHAT unless the last run of vorn-client.exe exited with STATUS and printed
# OUTPUT (a pattern).
expect_client() {
  local status=$1 output=$2 what=$3
  # shellcheck disable=SC2053  # OUTPUT is a pattern
  if [[ $EXIT_STATUS -ne $status || $CLIENT_OUTPUT != $output ]]; then
    printf '%s\n' "$CLIENT_OUTPUT" >&2
    cat "$work/client-errors.txt" >&2
    fail "vorn-client.exe $what: exit status $EXIT_STATUS, not $status, or not the output \"$output\""
  fi
}
expect_in_use() {
  local in_use
  in_use=$("$linux_vornctl" status)
  [[ $in_use == *", $1 in use,"* ]] || fail "$2: $in_use"
}
windows_client acquire --server "$server_url" --token-id WINCLI
expect_client 0 "--protocol 2 --token-id WINCLI --grant [A-Pa-p]*" "acquire"
grant_arguments=$CLIENT_OUTPUT
expect_in_use 1 "the server does not show the token acquire took"
windows_client acquire --server "$server_url" --token-id WINCLI2
expect_client 75 "" "acquire from a full pool"
# shellcheck disable=SC2086  # the arguments acquire printed
windows_client renew --server "$server_url" $grant_arguments
expect_client 0 "renewal acknowledged" "renew"
# shellcheck disable=SC2086
windows_client release --server "$server_url" $grant_arguments
expect_client 0 "return acknowledged" "release"
expect_in_use 0 "the token release handed back is still in use"
windows_client probe --server "$server_url"
expect_client 0 "$("$linux_client" probe --server "$server_url")" "probe (as vorn-client on Linux)"
windows_client probe --server "http://127.0.0.1:$(free_port)"
expect_client 69 "" "probe where nothing listens"

step "vorn-client.exe exec: the token held while the command runs, its arguments intact"
# exec-target.exe prints its arguments and ends with the code given once the gate file
# is there. Meanwhile a second exec of a command of cmd waits (--wait) for the one token,
# and runs once the first has handed it back.
gate=$program_folder/gate
rm -f "$gate"
arguments=("two words" 'say "hi"' 'C:\dir with blank\' 'back\\"slash' "" plain)
wine "$client_exe" exec --server "$server_url" --token-id EXEC1 -- 'C:\vorn\exec-target.exe' \
  'C:\vorn\gate' 7 "${arguments[@]}" >"$work/exec.txt" 2>"$work/exec-errors.txt" &
exec_pid=$!
started+=("$exec_pid")
wait_for_text "$work/exec.txt" "[plain]" 60
expect_in_use 1 "the token is not in use while the command of vorn-client.exe exec runs"
wine "$client_exe" exec --server "$server_url" --token-id EXEC2 --wait 30 -- \
  cmd /c exit 5 >"$work/exec-waiting.txt" 2>&1 &
waiting_pid=$!
started+=("$waiting_pid")
wait_for_text "$work/exec-waiting.txt" "every token is lent; waiting up to 30 s" 60
touch "$gate"
wait_exit "$exec_pid" 60
[[ $EXIT_STATUS -eq 7 ]] || { cat "$work/exec-errors.txt" >&2; fail "vorn-client.exe exec ended with $EXIT_STATUS, not the command's 7"; }
expected=$(printf '[%s]\n' 'C:\vorn\gate' 7 "${arguments[@]}")
if [[ $(tr -d '\r' <"$work/exec.txt") != "$expected" ]]; then
  diff <(printf '%s\n' "$expected") <(tr -d '\r' <"$work/exec.txt") >&2 || true
  fail "the arguments did not reach the command of vorn-client.exe exec as given (diff above: - given, + arrived)"
fi
wait_exit "$waiting_pid" 60
[[ $EXIT_STATUS -eq 5 ]] || { cat "$work/exec-waiting.txt" >&2; fail "vorn-client.exe exec --wait of cmd /c exit 5 ended with $EXIT_STATUS"; }
expect_in_use 0 "vorn-client.exe exec did not hand the token back"

step "vorn-client.exe exec: what the command left running ends with it, in its job object"
# The command of cmd starts exec-target.exe in the background, to wait for a gate that
# never comes, then one in the foreground. Once the latter ends, so does cmd, and
# closing the job ends the one left behind. It is found by the tag in its command line.
left_behind=left-behind-$$-$RANDOM
rm -f "$program_folder/gate2"
wine "$client_exe" exec --server "$server_url" --token-id EXEC4 -- cmd /c \
  "start /b C:\vorn\exec-target.exe C:\vorn\never 0 $left_behind & C:\vorn\exec-target.exe C:\vorn\gate2 4" \
  >"$work/exec-job.txt" 2>&1 &
exec_pid=$!
started+=("$exec_pid")
wait_for_text "$work/exec-job.txt" "[$left_behind]" 60
wait_for_text "$work/exec-job.txt" "[C:\vorn\gate2]" 60
pgrep -f -- "$left_behind" >/dev/null || fail "the program the command started in the background is not seen running"
touch "$program_folder/gate2"
wait_exit "$exec_pid" 60
[[ $EXIT_STATUS -eq 4 ]] || { cat "$work/exec-job.txt" >&2; fail "vorn-client.exe exec of cmd ended with $EXIT_STATUS, not 4"; }
deadline=$((SECONDS + 15))
while pgrep -f -- "$left_behind" >/dev/null; do
  ((SECONDS < deadline)) || fail "what the command left running still runs 15 s after vorn-client.exe exec ended"
  sleep 0.3
done
expect_in_use 0 "vorn-client.exe exec did not hand the token back"
windows_client exec --server "$server_url" --token-id EXEC3 -- no-such-program.exe
expect_client 127 "" "exec of a program that is not there"
grep -qF "vorn-client: cannot run no-such-program.exe: " "$work/client-errors.txt" ||
  { cat "$work/client-errors.txt" >&2; fail "vorn-client.exe exec did not say why it could not run the command"; }
expect_in_use 0 "vorn-client.exe exec kept the token of a command that did not start"

kill -TERM "$client_server_pid"
wait_exit "$client_server_pid" 30

echo "Wine program checks passed: console session, ${#requests[@]} requests answered as on Linux," \
  "a folder of another user refused, registry record, restart, second instance, uninstall, service," \
  "the client library's behaviour table and its example, and vorn-client.exe against the Linux server"

# The installer, in this prefix (a prefix of its own would take as long again to make).
"$root/packaging/windows/wine-msi.sh"

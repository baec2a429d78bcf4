#!/usr/bin/env bash
# Checks the client library as an application meets it once installed: builds the
# library alone in a fresh build folder, installs it into a temporary prefix, and builds
# the README's example (docs/examples/client) in a temporary folder outside the source
# tree, with CMake against the shared and the static library and with a plain compiler
# line from pkg-config, and the C example of that folder (probe_server.c) against the
# C interface. Every program built runs against an address where nothing listens, and
# must report the server unreachable; given a server (VORN_SERVER_PROGRAM, with
# VORNCTL_PROGRAM to set it up), each C++ example also holds a token from it and hands
# it back, and the C one finds the server answering. That server runs on a state
# directory of its own and is ended by its pid. Everything temporary is removed at the
# end, however the script ends.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d "${TMPDIR:-/tmp}/vornclient-check.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() { echo "check-client-package: $*" >&2; exit 1; }

# The README shows the example whole: it must be the file that is built here.
step "the README's example is docs/examples/client/hold_token.cpp"
awk '/^## Using the client library/ { section = 1; next }
     /^## / { section = 0 }
     section && /^```cpp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' README.md > "$work/readme-example.cpp"
diff -u docs/examples/client/hold_token.cpp "$work/readme-example.cpp" ||
  fail "the example in README.md differs from docs/examples/client/hold_token.cpp"

prefix=$work/prefix
step "building the library and installing it into $prefix"
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$work/build" -j "${JOBS:-2}" --target vornclient vornclient_shared
for component in client-library client-development; do
  cmake --install "$work/build" --component "$component"
done

pc_file=$(find "$prefix" -name vornclient.pc)
[[ -n $pc_file ]] || fail "no vornclient.pc installed"
export PKG_CONFIG_PATH=${pc_file%/*}
libdir=$(pkg-config --variable=libdir vornclient)
[[ -e $libdir/libvornclient.a && -e $libdir/libvornclient.so ]] ||
  fail "$libdir lacks libvornclient.a or libvornclient.so"

# The example is copied out, so that nothing of the source tree can stand in for the
# installed files.
cp -R docs/examples/client "$work/example"
programs=()

step "the example with CMake, against the shared library"
cmake -S "$work/example" -B "$work/cmake-shared" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-shared"
programs+=("$work/cmake-shared/hold-token")
# ldd's list is read whole first: grep -q, leaving at the first match, could otherwise
# end ldd by SIGPIPE, which pipefail counts as a failure.
libraries=$(ldd "${programs[-1]}")
grep -q "libvornclient\.so\.2 => $libdir/" <<<"$libraries" ||
  fail "the CMake example does not run with $libdir/libvornclient.so.2"

step "the example with CMake, against the static library"
cmake -S "$work/example" -B "$work/cmake-static" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVORNCLIENT_STATIC=ON >/dev/null
cmake --build "$work/cmake-static"
programs+=("$work/cmake-static/hold-token")
libraries=$(ldd "${programs[-1]}")
if grep -q libvornclient <<<"$libraries"; then
  fail "the static CMake example still needs libvornclient.so"
fi

step "the example from pkg-config --cflags --libs vornclient"
# shellcheck disable=SC2046  # pkg-config's flags are meant to be split
c++ -std=c++17 -o "$work/pkg-config-shared" "$work/example/hold_token.cpp" \
  $(pkg-config --cflags --libs vornclient) -Wl,-rpath,"$libdir"
programs+=("$work/pkg-config-shared")

# The C interface from a program in C: the library is usable from other languages.
step "a C program (docs/examples/client/probe_server.c) through <vorn/client_c.h>"
# shellcheck disable=SC2046  # pkg-config's flags are meant to be split
cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/probe-server" "$work/example/probe_server.c" \
  $(pkg-config --cflags --libs vornclient) -Wl,-rpath,"$libdir"

# A static link takes libcurl and the threads library from the private fields. Linking
# libcurl statically as well would need the static libraries of everything libcurl
# uses, which Debian does not ship, so only ours is linked statically here.
step "pkg-config --static --libs vornclient names libcurl and the threads library"
static_libs=$(pkg-config --static --libs vornclient)
[[ " $static_libs " == *" -lcurl "* && " $static_libs " == *" -pthread "* ]] ||
  fail "pkg-config --static --libs vornclient gave: $static_libs"

# A port where nothing listens: a connection there is refused at once.
port_without_listener() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

step "every example reports a server that is not there"
closed=http://127.0.0.1:$(port_without_listener)
for program in "${programs[@]}"; do
  status=0
  "$program" "$closed" > "$work/out" 2> "$work/err" || status=$?
  if [[ $status -ne 1 ]] || ! grep -q "^no token: server unreachable" "$work/err"; then
    fail "$program against $closed: exit $status, $(cat "$work/out" "$work/err")"
  fi
done

status=0
"$work/probe-server" "$closed" > "$work/out" 2> "$work/err" || status=$?
if [[ $status -ne 1 ]] || ! grep -q "^server unreachable" "$work/err"; then
  fail "probe-server against $closed: exit $status, $(cat "$work/out" "$work/err")"
fi

if [[ -z ${VORN_SERVER_PROGRAM:-} || -z ${VORNCTL_PROGRAM:-} ]]; then
  echo "== no VORN_SERVER_PROGRAM and VORNCTL_PROGRAM given: no token held from a server"
  exit 0
fi

step "every example holds a token from a server of its own and hands it back"
export STATE_DIRECTORY=$work/state VORN_EVENT_LOG_FILE=$work/events.log
mkdir "$STATE_DIRECTORY"
# The service mode starts at once on the stored settings, without a console.
ln -s "$(realpath "$VORN_SERVER_PROGRAM")" "$work/vorn-service"
port=$(port_without_listener)
"$VORNCTL_PROGRAM" set pool 1 >/dev/null
"$VORNCTL_PROGRAM" set address 127.0.0.1 >/dev/null
"$VORNCTL_PROGRAM" set port "$port" >/dev/null
"$work/vorn-service" > "$work/server.log" 2>&1 &
server_pid=$!
server_log() { cat "$work/server.log" "$VORN_EVENT_LOG_FILE" 2>/dev/null || true; }
listening=
for _ in $(seq 300); do  # up to 30 s on a busy machine
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    listening=yes
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(server_log)"
  sleep 0.1
done
[[ -n $listening ]] || fail "the server does not listen at 127.0.0.1:$port: $(server_log)"
for program in "${programs[@]}"; do
  status=0
  "$program" "http://127.0.0.1:$port" > "$work/out" 2> "$work/err" || status=$?
  if [[ $status -ne 0 ]] || ! grep -qx "holding token A1B2C3D4" "$work/out"; then
    fail "$program against the server: exit $status, $(cat "$work/out" "$work/err")"
  fi
  # The holder hands the token back as the program ends, not when its lease runs out.
  in_use=$("$VORNCTL_PROGRAM" status)
  [[ $in_use == *", 0 in use,"* ]] || fail "$program left its token out: $in_use"
done
"$work/probe-server" "http://127.0.0.1:$port" > "$work/out" 2> "$work/err" ||
  fail "probe-server against the server: $(cat "$work/out" "$work/err")"
grep -qx "the server answers" "$work/out" || fail "probe-server: $(cat "$work/out")"
echo "== the installed client library works"

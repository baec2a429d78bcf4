# Checks of a Windows build that the compiler does not make, shared by the compile check
# (check-compile.sh) and the programs' build (build-programs.sh), which source this file.
# Each function calls the sourcing script's `fail` with the reason when a check fails.
#
#   root     the repository
#   triplet  mingw-w64's target (x86_64-w64-mingw32)
#   windmc   mingw-w64's message compiler

# Compiles the message table from messages.mc into FOLDER/mc. The compiler keeps the line
# ends of message texts, which must be CR LF whatever line ends the checkout gave the file.
compile_message_table() {
  local folder=$1
  mkdir -p "$folder/mc"
  sed 's/\r*$/\r/' "$root/resources/messages.mc" >"$folder/mc/messages.mc"
  (cd "$folder/mc" && "$windmc" -U -r . -h . messages.mc)
}

# The message table compiled into the program (resources/messages_en.bin) must be the one
# messages.mc makes, and the event log entries must name its message by its number.
check_message_table() {
  local folder=$1
  compile_message_table "$folder"
  cmp -s "$folder/mc/messages_en.bin" "$root/resources/messages_en.bin" ||
    fail "resources/messages_en.bin does not match resources/messages.mc; run packaging/windows/check-compile.sh --update-message-table"
  local event_id
  event_id=$(sed -n 's/^#define MSG_EVENT_TEXT (DWORD) \(0x[0-9a-fA-F]*\).*/\1/p' "$folder/mc/messages.h")
  [[ -n $event_id ]] || fail "messages.mc has no message MSG_EVENT_TEXT"
  grep -qi "kMessageTextEventId = $event_id;" "$root/platform/win32/event_log_win32.cpp" ||
    fail "platform/win32/event_log_win32.cpp does not report message $event_id of messages.mc"
}

# Every source of the Windows build must have been compiled in BUILD: a file that CMake
# does not pick up would otherwise pass unnoticed. Sets `checked` to the number of sources.
check_every_source_compiled() {
  local build=$1 source
  local -a sources objects
  checked=0
  shopt -s nullglob
  sources=("$root"/{platform,platform/win32,app,admin,metrics,usage,http,output,tokens,cluster,state,policy,log}/*.cpp)
  for source in "${sources[@]}"; do
    source=${source#"$root"/}
    [[ $source == *_test.cpp ]] && continue
    # Both speak through libraries the Windows build does not have (prometheus-cpp,
    # libcurl); metrics/scrape_listener_none.cpp and cluster/etcd_transport_none.cpp
    # stand in for them there.
    [[ $source == metrics/scrape_listener.cpp || $source == cluster/etcd_transport.cpp ]] &&
      continue
    objects=("$build"/CMakeFiles/*.dir/"$source".obj)
    [[ ${#objects[@]} -gt 0 ]] || fail "$source is not compiled by the Windows build"
    checked=$((checked + 1))
  done
  shopt -u nullglob
}

# A Windows binary must import system DLLs only: one that needs the C++ or thread
# library of mingw-w64 (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll) would
# not start on a computer without them. objdump -p lists the DLLs a binary imports. A
# second argument names one more DLL the binary may import (vornclient.dll, for a
# program linked to it).
check_imports_system_dlls_only() {
  local binary=$1 dll
  local -a imports
  mapfile -t imports < <("$triplet-objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [[ ${#imports[@]} -gt 0 ]] || fail "objdump -p lists no imports of $binary"
  for dll in "${imports[@]}"; do
    case ${dll,,} in
      kernel32.dll | msvcrt.dll | ws2_32.dll | advapi32.dll | user32.dll | shell32.dll | \
        ole32.dll | userenv.dll | winmm.dll | comctl32.dll | gdi32.dll | imm32.dll | \
        iphlpapi.dll | api-ms-win-*) ;;
      *) [[ -n ${2:-} && ${dll,,} == "${2,,}" ]] ||
        fail "$binary imports $dll, which is not a system DLL" ;;
    esac
  done
}

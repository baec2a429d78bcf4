// Windows event log: entries go to the Application log under the server's event
// source. The source is registered with the program file as its message file, whose
// message table (resources/messages.mc) has one message that shows its insertion
// string unchanged, so every entry reads as exactly the text the server reported.
#include "platform/event_log.h"

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

// The message whose text is "%1": severity error, facility 2, code 256.
constexpr DWORD kMessageTextEventId = 0xC0020100;

WORD eventLogType(EventType type) {
  switch (type) {
    case EventType::error:
      return EVENTLOG_ERROR_TYPE;
    case EventType::warning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::information:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

bool registerEventSource(const std::string& source, const std::string& messageFilePath) {
  const std::string path =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;

  win32::RegistryKey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, key.receive(),
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }

  const DWORD typesSupported =
      EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  const bool typesSet =
      RegSetValueExA(key.get(), "TypesSupported", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&typesSupported),
                     sizeof(typesSupported)) == ERROR_SUCCESS;
  // REG_EXPAND_SZ, so that a path written with %SystemRoot% and the like also works;
  // the stored size includes the terminating zero.
  const bool messageFileSet =
      RegSetValueExA(key.get(), "EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(messageFilePath.c_str()),
                     static_cast<DWORD>(messageFilePath.size() + 1)) == ERROR_SUCCESS;
  return typesSet && messageFileSet;
}

bool reportEvent(const std::string& source, EventType type, const std::string& message) {
  const win32::EventSource log(RegisterEventSourceA(nullptr, source.c_str()));
  if (!log) return false;

  const char* strings[] = {message.c_str()};
  return ReportEventA(log.get(), eventLogType(type), 0, kMessageTextEventId, nullptr, 1, 0,
                      strings, nullptr) != FALSE;
}

}  // namespace platform

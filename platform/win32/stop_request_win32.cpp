// Stop requests on Windows: a console control handler (Ctrl+C, Ctrl+Break, the window
// closing, log-off, shut-down) signals an event that the waiting thread waits on.
#include "platform/stop_request.h"

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(stopEvent);
  // Closing the window ends the process as soon as the handler returns: give the
  // waiting thread a moment to stop the server cleanly first.
  Sleep(2000);
  return TRUE;
}

}  // namespace

void catchStopRequests() {
  if (stopEvent != nullptr) return;
  stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent != nullptr) SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForStopRequest() {
  if (stopEvent != nullptr) WaitForSingleObject(stopEvent, INFINITE);
}

}  // namespace platform

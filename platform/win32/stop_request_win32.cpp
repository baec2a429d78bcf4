// Stop requests on Windows: a console control handler (Ctrl+C, Ctrl+Break, the window
// closing, log-off, shut-down) signals an event that stays signalled. Input lines are
// read on the calling thread: Ctrl+C ends a read of the console (it fails, as at the
// end of the input), which is how a waiting read learns of it. No read is left waiting
// between calls, so that a program the session runs afterwards (the pause command)
// gets the keys. A read of a pipe is not ended by a stop request; the request is seen
// when that read returns.
#include "platform/stop_request.h"

#include <iostream>

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

HANDLE stopEvent = nullptr;

// How long a read that failed waits for the stop request that may have ended it: the
// console ends the read before the handler has run.
constexpr DWORD abortedReadMilliseconds = 500;

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(stopEvent);
  // Closing the window ends the process as soon as the handler returns: give the
  // waiting thread a moment to stop the server cleanly first.
  Sleep(2000);
  return TRUE;
}

bool stopArrived(DWORD waitMilliseconds) {
  return stopEvent != nullptr && WaitForSingleObject(stopEvent, waitMilliseconds) == WAIT_OBJECT_0;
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

InputLine readInputLine(std::string& line) {
  line.clear();
  if (stopArrived(0)) return InputLine::stopRequested;
  if (std::getline(std::cin, line)) return InputLine::read;
  line.clear();
  return stopArrived(abortedReadMilliseconds) ? InputLine::stopRequested : InputLine::ended;
}

}  // namespace platform

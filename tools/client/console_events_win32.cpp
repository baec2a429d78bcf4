#include "tools/client/console_events.h"

#include <windows.h>

#include "tools/client/windows_error.h"

namespace vorn::client {
namespace {

BOOL WINAPI keepWaitingForTheCommand(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    // Handled: the command on the same console got the event too, and vorn-client
    // goes on waiting for what it does about it.
    return TRUE;
  }
  // Closing, logging off, shutting down: the command gets the event as well and ends;
  // the thread that waits for it then hands the token back and ends vorn-client. The
  // system ends vorn-client when this handler returns, so it never does: the system's
  // time limit ends it otherwise.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

ConsoleEvents::ConsoleEvents() {
  if (SetConsoleCtrlHandler(keepWaitingForTheCommand, TRUE)) {
    ready_ = true;
  } else {
    error_ = windowsFailure("SetConsoleCtrlHandler", GetLastError());
  }
}

ConsoleEvents::~ConsoleEvents() {
  if (ready_) SetConsoleCtrlHandler(keepWaitingForTheCommand, FALSE);
}

}  // namespace vorn::client

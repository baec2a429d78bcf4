// Child processes on Windows: the command in a job object that ends it with everything
// it started, and the console's control events left to it.
#include "tools/client/child_process.h"

#include <windows.h>

#include "tools/client/command_line_quoting.h"
#include "tools/client/console_events.h"
#include "tools/client/windows_error.h"

namespace vorn::client {
namespace {

// A kernel object's handle, closed when this goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return handle_; }
  // Takes `handle` over, closing the one held before.
  void reset(HANDLE handle) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// An argument as the program was given it (main's argv, in the ANSI code page) in
// UTF-16, as CreateProcessW takes it.
std::wstring widened(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

// A job object that ends every process in it once its last handle is closed. Null,
// with the reason in `error`, when it cannot be made.
HANDLE makeJobThatEndsItsProcesses(std::string& error) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    error = windowsFailure("CreateJobObject", GetLastError());
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    error = windowsFailure("SetInformationJobObject", GetLastError());
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

// Destroyed in the reverse order: the process handle, then the job, whose closing ends
// whatever the command left running, and only then the console handler.
struct ChildProcess::Running {
  std::unique_ptr<ConsoleEvents> events;  // while the events are left to the command
  Handle job;
  Handle process;
};

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() = default;

bool ChildProcess::start(const std::vector<std::string>& argv, bool passSignals,
                         std::string& error, int& failureExit) {
  failureExit = 126;
  if (argv.empty() || running_) {
    error = "no command";
    return false;
  }
  auto running = std::make_unique<Running>();
  if (passSignals) {
    // Added before the command starts, so that a Ctrl+C meant for it never ends
    // vorn-client with the token.
    running->events = std::make_unique<ConsoleEvents>();
    if (!running->events->ready()) {
      error = "cannot leave Ctrl+C to the command: " + running->events->error();
      return false;
    }
  }
  running->job.reset(makeJobThatEndsItsProcesses(error));
  if (running->job.get() == nullptr) return false;

  std::vector<std::wstring> arguments;
  for (const std::string& arg : argv) arguments.push_back(widened(arg));
  std::wstring commandLine = quotedCommandLine(arguments);  // CreateProcessW may write in it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // Suspended until it is in the job, so that nothing it starts can escape the job. The
  // standard handles are inherited, as a shell passes them on.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &started)) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) failureExit = 127;
    error = windowsFailure("CreateProcess", failure);
    return false;
  }
  const Handle thread(started.hThread);
  running->process.reset(started.hProcess);
  const char* failedCall = nullptr;
  if (!AssignProcessToJobObject(running->job.get(), started.hProcess)) {
    failedCall = "AssignProcessToJobObject";
  } else if (ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
    failedCall = "ResumeThread";
  }
  if (failedCall != nullptr) {
    error = windowsFailure(failedCall, GetLastError());
    TerminateProcess(started.hProcess, static_cast<UINT>(failureExit));
    WaitForSingleObject(started.hProcess, INFINITE);
    return false;
  }
  running_ = std::move(running);
  return true;
}

int ChildProcess::wait() {
  if (!running_) return 126;
  DWORD exitCode = 126;
  if (WaitForSingleObject(running_->process.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(running_->process.get(), &exitCode)) {
    exitCode = 126;
  }
  // The command has ended: what it left running ends with the job, before the token
  // goes back.
  running_.reset();
  // Windows exit codes are 32 bits, which the program's own exit code passes on whole.
  return static_cast<int>(exitCode);
}

bool ChildProcess::sendSignal(int signal) {
  return running_ && TerminateJobObject(running_->job.get(), static_cast<UINT>(128 + signal));
}

}  // namespace vorn::client

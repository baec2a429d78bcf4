// Windows service host: the service control manager's dispatcher, control handler and
// status reports, and the stop event. The service manager calls back through
// functions of its own calling convention, so small trampolines forward to the
// plain function pointers the platform interface uses.
#include "platform/service_host.h"

#include <atomic>
#include <utility>

#include "platform/win32/win32_handles.h"

namespace platform {
namespace {

// Set before the service manager may call back, read on its threads.
std::atomic<ServiceEntry> serviceEntry{nullptr};
std::atomic<ServiceControlHandler> controlHandler{nullptr};
std::atomic<SERVICE_STATUS_HANDLE> statusHandle{nullptr};

void WINAPI serviceMainTrampoline(DWORD argc, LPSTR* argv) {
  if (const ServiceEntry entry = serviceEntry.load()) entry(argc, argv);
}

void WINAPI controlHandlerTrampoline(DWORD control) {
  if (const ServiceControlHandler handler = controlHandler.load()) handler(control);
}

class Win32StopEvent final : public StopEvent {
 public:
  explicit Win32StopEvent(win32::KernelObject event) : event_(std::move(event)) {}

  void signal() override { SetEvent(event_.get()); }
  bool isSignalled() override { return WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

 private:
  win32::KernelObject event_;
};

}  // namespace

bool runServiceDispatcher(ServiceEntry entry, unsigned long& errorCode) {
  serviceEntry.store(entry);
  // The service is installed to run in a process of its own, where the manager
  // ignores the name in the table; it must still not be null.
  char ownProcessService[] = "";
  const SERVICE_TABLE_ENTRYA table[] = {
      {ownProcessService, serviceMainTrampoline},
      {nullptr, nullptr},
  };
  if (StartServiceCtrlDispatcherA(table)) return true;
  errorCode = GetLastError();
  return false;
}

bool registerServiceControlHandler(ServiceControlHandler handler) {
  controlHandler.store(handler);
  const SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerA("", controlHandlerTrampoline);
  statusHandle.store(handle);
  return handle != nullptr;
}

bool reportServiceStatus(const ServiceStatus& status) {
  SERVICE_STATUS report{};
  report.dwServiceType = status.serviceType;
  report.dwCurrentState = status.currentState;
  report.dwControlsAccepted = status.controlsAccepted;
  report.dwWin32ExitCode = status.win32ExitCode;
  report.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
  report.dwCheckPoint = status.checkPoint;
  report.dwWaitHint = status.waitHint;
  return SetServiceStatus(statusHandle.load(), &report) != FALSE;
}

// The service manager has the running state from the reports before the checks, and
// the service's log says why a run ended; the process's exit status is not asked.
bool reportServiceReady() { return true; }

void reportServiceOutcome(std::int32_t) {}

int serviceExitStatus() { return 0; }

unsigned long lastErrorCode() { return GetLastError(); }

std::unique_ptr<StopEvent> StopEvent::create() {
  // Manual reset: once signalled it stays signalled for every thread that tests it.
  win32::KernelObject event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!event) return nullptr;
  return std::make_unique<Win32StopEvent>(std::move(event));
}

void sleepMilliseconds(unsigned milliseconds) { Sleep(milliseconds); }

}  // namespace platform

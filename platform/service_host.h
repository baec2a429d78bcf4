// What a system service needs from its host. Windows: the service control manager
// (dispatcher, control handler, SetServiceStatus) and an event object. POSIX: the
// dispatcher runs the service entry on a thread of its own while the calling thread
// turns SIGTERM and SIGINT into the stop control; status reports go to systemd through
// NOTIFY_SOCKET when it is set (READY=1 when running, STOPPING=1 when stop pending).
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

// Laid out as the Windows SERVICE_STATUS record.
struct ServiceStatus {
  std::uint32_t serviceType = 0x10;  // own-process service
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

enum : std::uint32_t {
  serviceStopped = 1,
  serviceStartPending = 2,
  serviceStopPending = 3,
  serviceRunning = 4,
  serviceAcceptStop = 1,
  serviceControlStop = 1,
};

using ServiceEntry = void (*)(unsigned long argc, char** argv);
using ServiceControlHandler = void (*)(unsigned long control);

// Hands the calling thread to the service manager, which runs `entry`. Returns true
// once the service has stopped; false with the system error in `errorCode` when the
// dispatcher could not run (on Windows, a program not started by the service manager).
bool runServiceDispatcher(ServiceEntry entry, unsigned long& errorCode);

// Registers the handler of service controls. Returns false when it could not be
// registered.
bool registerServiceControlHandler(ServiceControlHandler handler);

// Reports the status to the service manager. Returns false on failure.
bool reportServiceStatus(const ServiceStatus& status);

// The system error code of the last failed call on this thread.
unsigned long lastErrorCode();

// A manual-reset event, created unsignalled.
class StopEvent {
 public:
  // Returns null when the event cannot be created.
  static std::unique_ptr<StopEvent> create();
  virtual ~StopEvent() = default;
  virtual void signal() = 0;
  // Tests the event without waiting.
  virtual bool isSignalled() = 0;
};

void sleepMilliseconds(unsigned milliseconds);

}  // namespace platform

// What a system service needs from its host. Windows: the service control manager
// (dispatcher, control handler, SetServiceStatus) and an event object. POSIX: the
// dispatcher runs the service entry on a thread of its own while the calling thread
// turns SIGTERM and SIGINT into the stop control; status reports go to systemd through
// NOTIFY_SOCKET when it is set (STOPPING=1 when stop pending), and so does the report
// that the service serves (READY=1). The two managers are told of a start differently:
// Windows expects "running" before the service's own checks, and learns of a refused
// start from the service's log only; systemd counts a service as started once it is
// ready, and learns of a refused start from the process's exit status.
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

// Reports that the service now serves: it has checked its settings and listens. POSIX:
// READY=1 to systemd. Windows: nothing (the running state was reported before).
// Returns false when the report could not be sent.
bool reportServiceReady();

// Tells the host how the service's run ended: 0 when it served until stopped, else the
// run's reason code. Call before the service reports that it stopped.
void reportServiceOutcome(std::int32_t outcome);

// The status the process ends with once runServiceDispatcher returned true. POSIX: the
// outcome reported (0 when none was). Windows: 0, as the service manager takes the
// service's status reports alone.
int serviceExitStatus();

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

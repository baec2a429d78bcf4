// The service host on POSIX, shaped like the Windows service manager so that the
// service body is the same on both: the dispatcher runs the service entry on a thread
// of its own, and the calling thread turns SIGTERM and SIGINT into the stop control.
// Status reports reach systemd through NOTIFY_SOCKET when it is set; the outcome of the
// run becomes the process's exit status.
#include "platform/service_host.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

std::atomic<ServiceControlHandler> controlHandler{nullptr};
std::atomic<std::int32_t> serviceOutcome{0};
thread_local unsigned long lastError = 0;

// Sends one state line to systemd (the sd_notify protocol: a datagram to the socket
// named in NOTIFY_SOCKET, abstract when it starts with '@').
bool notifySystemd(const char* state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketName);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketName, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const ssize_t sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&address), size);
  if (sent < 0) lastError = static_cast<unsigned long>(errno);
  ::close(fd);
  return sent >= 0;
}

class PosixStopEvent : public StopEvent {
 public:
  void signal() override { signalled_.store(true); }
  bool isSignalled() override { return signalled_.load(); }
 private:
  std::atomic<bool> signalled_{false};
};

}  // namespace

bool runServiceDispatcher(ServiceEntry entry, unsigned long& errorCode) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before the service thread starts, so that it and every thread it starts
  // leave the stop signals to this thread.
  if (int error = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); error != 0) {
    errorCode = static_cast<unsigned long>(error);
    return false;
  }
  std::atomic<bool> finished{false};
  std::thread service([&] {
    char name[] = "";
    char* argv[] = {name, nullptr};
    entry(1, argv);
    finished.store(true);
  });
  const timespec poll{0, 200 * 1000 * 1000};
  while (!finished.load()) {
    if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) {
      if (ServiceControlHandler handler = controlHandler.load()) handler(serviceControlStop);
    }
  }
  service.join();
  return true;
}

bool registerServiceControlHandler(ServiceControlHandler handler) {
  controlHandler.store(handler);
  return handler != nullptr;
}

bool reportServiceStatus(const ServiceStatus& status) {
  // "Running" is reported before the service has checked anything; systemd hears of
  // the start only from reportServiceReady.
  if (status.currentState == serviceStopPending) return notifySystemd("STOPPING=1");
  return true;
}

bool reportServiceReady() { return notifySystemd("READY=1"); }

void reportServiceOutcome(std::int32_t outcome) { serviceOutcome.store(outcome); }

int serviceExitStatus() { return serviceOutcome.load(); }

unsigned long lastErrorCode() { return lastError != 0 ? lastError : static_cast<unsigned long>(errno); }

std::unique_ptr<StopEvent> StopEvent::create() { return std::make_unique<PosixStopEvent>(); }

void sleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform

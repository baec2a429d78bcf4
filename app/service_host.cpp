#include "app/service_host.h"

#include <memory>
#include <mutex>
#include <string>

#include <dlib/error.h>

#include "app/administration.h"
#include "app/exit_status.h"
#include "app/fixed_texts.h"
#include "app/instance.h"
#include "app/served_pool.h"
#include "http/server_start.h"
#include "platform/record_store.h"
#include "platform/service_host.h"
#include "state/data.h"
#include "state/profile.h"
#include "tokens/token_table.h"

namespace {

// State below is shared by ServiceMain, on the service thread, and the control
// handler, on the dispatcher's thread, and protected by statusMutex. A stop control
// may come at any moment: while the status is being set, or just as ServiceMain drops
// the stop event. runService, on the service thread, reads stopEvent without the lock:
// only that thread ever changes the pointer.
std::mutex statusMutex;
platform::ServiceStatus serviceStatus;
std::unique_ptr<platform::StopEvent> stopEvent;

constexpr unsigned stopPollMilliseconds = 2000;

void setStatus(std::uint32_t state, std::uint32_t controls, std::uint32_t exitCode,
               std::uint32_t checkPoint) {
  serviceStatus.currentState = state;
  serviceStatus.controlsAccepted = controls;
  serviceStatus.win32ExitCode = exitCode;
  serviceStatus.checkPoint = checkPoint;
}

// `message`, ": " and the system's account of a failure, with the advice to run as an
// administrator when the system refused for want of rights, and only then.
void logSystemFailure(vorn::Log& log, const char* message, const std::string& error,
                      bool accessDenied) {
  if (accessDenied) {
    log.error("%s: %s\n%s", message, error.c_str(), adminRightsHintText);
  } else {
    log.error("%s: %s", message, error.c_str());
  }
}

// Sends the process's shared log to the service log for as long as it lives, so that
// the server's own messages from any thread are bounded with the service's and reach
// the system log rather than a standard output nobody reads.
class SharedLogDiversion {
 public:
  explicit SharedLogDiversion(vorn::ServiceLog& log) {
    sharedLog.threshold = log.threshold;
    sharedLog.divertTo(&log);
  }
  ~SharedLogDiversion() { sharedLog.divertTo(nullptr); }
  SharedLogDiversion(const SharedLogDiversion&) = delete;
  SharedLogDiversion& operator=(const SharedLogDiversion&) = delete;
};

}  // namespace

void ServiceMain(unsigned long, char**) {
  vorn::ServiceLog log;
  const SharedLogDiversion diversion(log);
  vorn::initProfile();
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data(storeBaseName, "", *store);
  std::unique_ptr<vorn::ServedPool> pool;
  try {
    pool = std::make_unique<vorn::ServedPool>(data);
  } catch (const vorn::cluster::StoreFailure& e) {
    log.error("%s: %s", sharedPoolUnreadableText, e.what());
    platform::reportServiceOutcome(exitForbidden);
    return;
  }
  vorn::TokenTable& table = pool->table();
  if (!platform::registerServiceControlHandler(ServiceCtrlHandler)) return;

  std::unique_lock<std::mutex> lock(statusMutex);
  serviceStatus = platform::ServiceStatus{};
  setStatus(platform::serviceStartPending, 0, 0, 0);
  if (!platform::reportServiceStatus(serviceStatus)) {
    log.error("ServiceMain / SetServiceStatus SERVICE_START_PENDING failed.");
  }

  stopEvent = platform::StopEvent::create();
  if (!stopEvent) {
    setStatus(platform::serviceStopped, 0, static_cast<std::uint32_t>(platform::lastErrorCode()), 1);
  } else {
    setStatus(platform::serviceRunning, platform::serviceAcceptStop, 0, 0);
    if (!platform::reportServiceStatus(serviceStatus)) {
      log.error("ServiceMain / SetServiceStatus SERVICE_RUNNING failed.");
    }
    vorn::initProfile();
    lock.unlock();
    platform::reportServiceOutcome(runService(data, table, log));
    lock.lock();
    stopEvent.reset();
    setStatus(platform::serviceStopped, 0, 0, 3);
  }
  if (!platform::reportServiceStatus(serviceStatus)) {
    log.error("ServiceMain / SetServiceStatus SERVICE_STOPPED failed.");
  }
}

void ServiceCtrlHandler(unsigned long control) {
  std::lock_guard<std::mutex> guard(statusMutex);
  if (control != platform::serviceControlStop || serviceStatus.currentState != platform::serviceRunning) {
    return;
  }
  setStatus(platform::serviceStopPending, 0, 0, 4);
  if (!platform::reportServiceStatus(serviceStatus)) {
    vorn::ServiceLog().error("ServiceCtrlHandler / SetServiceStatus returned error");
  }
  stopEvent->signal();
}

std::int32_t runService(Data& data, vorn::TokenTable& table, vorn::ServiceLog& log) {
  const platform::MarkerClaim claim = isAlreadyRunning();
  if (claim.outcome == platform::MarkerClaim::Outcome::held) {
    log.error("%s", alreadyRunningText);
    return exitForbidden;
  }
  if (claim.outcome == platform::MarkerClaim::Outcome::failed) {
    logSystemFailure(log, instanceUnknownText, claim.error, claim.accessDenied);
    return exitForbidden;
  }
  if (Data::isAddressInUse(data.port, data.listenAddress)) {
    log.error("%s", addressInUseText);
    return exitForbidden;
  }
  if (!data.readFailure().empty()) {
    logSystemFailure(log, stateUnreadableText, data.readFailure(),
                     data.readFailureIsAccessDenied());
    return exitForbidden;
  }
  if (!table.saveState()) {
    const platform::RecordStore& store = data.store();
    logSystemFailure(log, saveFailedText, store.lastError(), store.lastErrorIsAccessDenied());
    return exitForbidden;
  }
  if (const std::string copy = data.damagedRecordCopy(); !copy.empty()) {
    log.warn(damagedRecordFormat, data.recordDamage().c_str(), copy.c_str());
  }
  if (data.port < 1 || data.port > 65535 || !Data::isPortAllowed(data.port)) {
    log.error("%s", Data::isPortAllowed(data.port) ? portRangeText : portBlockedText);
    return exitNotServing;
  }
  if (!Data::isListenAddressValid(data.listenAddress)) {
    log.error("%s", addressPromptText);
    return exitNotServing;
  }
  std::unique_ptr<vorn::web_server> server;
  try {
    server = vorn::launchServer(data, table);
  } catch (const dlib::socket_error& e) {
    log.error("%s\n%s\n%s", startFailedText, e.what(), "Server cannot be started.");
    return exitNotServing;
  }
  auto administration = std::make_unique<vorn::Administration>(data, table, *server, log);
  log.info("Service is running.");
  // Only now, with the settings checked and the port bound: a supervisor that waits for
  // this counts the service as started, and a refused start as failed.
  if (!platform::reportServiceReady()) {
    log.error("runService / READY=1 failed (error %lu).", platform::lastErrorCode());
  }
  while (!stopEvent->isSignalled()) {
    platform::sleepMilliseconds(stopPollMilliseconds);
    log.writeDue(vorn::ServiceLog::Clock::now());
  }
  administration.reset();
  server.reset();
  // The record alone then holds the whole state, with an empty journal after it.
  table.saveState();
  log.writeSummary(vorn::ServiceLog::Clock::now());
  log.info("Service is stopped.");
  return exitServed;
}

// The service run mode. The service manager (on Linux: systemd, through the platform
// layer) runs ServiceMain on a thread of its own; it reports the service's states,
// builds the state and runs runService, which checks the stored settings without
// asking anybody, starts the web server and serves until the stop control arrives.
// Everything the service has to say goes to the event log, the process's shared log
// included (diverted there for the service's life): the requests as a summary every few
// minutes, informational lines within a bound, warnings and errors always
// (log/log.h). The service manager is told
// that it runs as each expects (platform/service_host.h): Windows before the checks,
// systemd (READY=1) once the server listens.
#pragma once

#include <cstdint>

#include "log/log.h"

class Data;

namespace vorn {
class TokenTable;
}

// The service entry that the dispatcher runs; its arguments are not used.
void ServiceMain(unsigned long argc, char** argv);

// The handler of service controls: turns the stop control into the stop event while
// the service runs; ignores everything else.
void ServiceCtrlHandler(unsigned long control);

// Serves until the stop event is signalled. Returns exitServed (0) after a normal stop,
// exitNotServing (1) when the settings are unusable or the server cannot start,
// exitForbidden (10) when the environment forbids running (another instance or one that
// cannot be told, address already served, state not readable or not writable); see
// app/exit_status.h. ServiceMain hands the result to the host: on POSIX it is the
// process's exit status. The reason is always in the log.
std::int32_t runService(Data& data, vorn::TokenTable& table, vorn::ServiceLog& log);

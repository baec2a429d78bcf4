/*
 * Fills `local` from `time` via localtime_s; false on failure.
 */
#include "platform/local_time.h"

namespace platform {

bool toLocalTime(std::time_t time, std::tm& local) { return localtime_s(&local, &time) == 0; }

}  // namespace platform

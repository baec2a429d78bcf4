/*
 * Converts a time to local calendar time through the reentrant localtime_r.
 */
#include "platform/local_time.h"

namespace platform {

// False when localtime_r fails and returns null.
bool toLocalTime(std::time_t time, std::tm& local) { return localtime_r(&time, &local) != nullptr; }

}  // namespace platform

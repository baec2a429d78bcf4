// Machine-wide marker of a running server instance. Windows: a named mutex in the
// Global namespace. POSIX: an abstract-namespace Unix socket bound under the same
// name, which the kernel releases when the process ends in any way.
#pragma once

#include <string>

namespace platform {

// Creates the marker `name` and keeps it for the rest of the process. Returns true
// when another holder of the marker already exists, or when the marker could not be
// created at all; false when this process is now its only holder.
bool claimInstanceMarker(const std::string& name);

}  // namespace platform

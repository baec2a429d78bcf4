// Files that root makes in a directory belonging to another user go to that user. The
// state directory belongs to the user the service runs as (vorn, made by the package;
// systemd hands it /var/lib/vorn), while vornctl and a console session run as root: a
// record, journal or lock file they left owned by root could not be appended to,
// truncated or locked for writing by the service afterwards. Giving each new file to
// the directory's owner and group keeps every file there the service's own, whoever
// made it. A process that is not root makes its files as itself and could not give
// them away anyway, so it makes no call at all.
//
// Threads: no state; callable from any thread.
#pragma once

#include <string>

namespace platform {

// Gives the open file `fd` to the owner and group of `directory` when this process
// runs as root and the file's owner or group differs from the directory's. Returns
// true when nothing was needed or the file was given; false, with errno set, when the
// directory could not be looked at or the file could not be given.
bool giveToDirectoryOwner(int fd, const std::string& directory);

}  // namespace platform

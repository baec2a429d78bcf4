// Persistent record store: keeps named byte records that survive a restart of the
// process. On Windows a record is the default value (REG_BINARY) of a key under
// HKEY_LOCAL_MACHINE; on POSIX it is one file in the state directory
// ($STATE_DIRECTORY, or /var/lib/vorn). Both need administrative rights to write.
// A write replaces the whole record at once: a crash leaves the old or the new record.
// Safe to call from several threads for different names; callers serialise writes of
// one name themselves.
#pragma once

#include <string>

namespace platform {

// Reads the record `name` into `bytes`. Returns false when there is no readable record
// (bytes is then empty).
bool readRecord(const std::string& name, std::string& bytes);

// Replaces the record `name` with `bytes`. Returns false when it could not be written;
// the earlier record then stays as it was.
bool writeRecord(const std::string& name, const std::string& bytes);

// Deletes the record `name`. Returns true when it was deleted.
bool deleteRecord(const std::string& name);

// Where the record `name` lives, for operators (a file path or a registry path).
std::string recordLocation(const std::string& name);

}  // namespace platform

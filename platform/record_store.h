// Where the server keeps its records so that they survive a restart of the process and
// a crash of the computer. One server names its records with one store name: its state
// record, a settings record beside it, and the journal of the changes made since the
// state record was last written. On Windows a store name is the key
// HKEY_LOCAL_MACHINE\SOFTWARE\VORN\<name>, whose default value (REG_BINARY) is the
// state record and whose value "settings" is the settings record; the journal is the
// file %ProgramData%\VORN\<name>.journal, in a folder that only SYSTEM and the
// Administrators may use. On POSIX each record is a file in the state directory
// ($STATE_DIRECTORY, or /var/lib/vorn): <name>.record, <name>.settings and
// <name>.journal; the password of the etcd user a shared pool is reached as, when one is
// set, is the record <name>.store-password (on Windows the value "store-password"). The
// seat policy in force is the record <name>.policy, on Windows a file beside the
// journal, %ProgramData%\VORN\<name>.policy. The certificate and key that the web
// administration made for itself are the record <name>.admin-web.pem (on Windows, which
// has no web administration, a file beside the journal too).
// On Windows writing needs administrative rights, and what any
// administrator writes belongs to SYSTEM and the Administrators alike, so it needs no
// owner of its own. On POSIX the directory's owner (the service's user) or root may
// write, and every file root makes there (a record, its temporary file, the journal, a
// kept copy) goes to the directory's owner and group, so that the service can replace
// and append to it afterwards. There every file is for that owner alone (mode 0600, the
// directory 0700), and a name that is a link, a fifo or a file with a second name is
// never read or written through: such a record reads as unreadable
// (platform/posix/state_files.h).
//
// A record that exists but cannot be read (no rights, an I/O error) is told apart from
// one that is not there, so that a caller never takes the one for the other and writes
// over a record it could not read.
//
// A write replaces a whole record at once and is seen by every later read, but it is
// durable (it survives a power cut) only once a flush of that record has returned
// true. A crash at any moment leaves each record as it was before a write or after it,
// never a mix. An append adds bytes at the end of a record (the journal); a crash may
// keep any beginning of the bytes appended since the last flush.
//
// The store is abstract so that tests can stand in a store of their own that fails
// chosen writes and flushes, tears a write, or loses what was not flushed.
//
// Threads: records of different names may be used from several threads at once;
// callers serialise the writes of one record themselves.
#pragma once

#include <memory>
#include <string>

namespace platform {

enum class RecordKind { state, settings, journal, storePassword, policy, adminWebIdentity };

// What a read found.
enum class ReadOutcome {
  found,       // the record's bytes
  absent,      // no record, or an empty one
  unreadable,  // the record may be there but could not be read; lastError() says why
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Reads the record into `bytes`, which is empty unless the record was found.
  virtual ReadOutcome read(const std::string& name, RecordKind kind, std::string& bytes) = 0;

  // Replaces the record with `bytes`. Returns false when it could not be written; the
  // record then stays as it was.
  virtual bool write(const std::string& name, RecordKind kind, const std::string& bytes) = 0;

  // Adds `bytes` at the end of the record, creating it when there is none. Returns
  // false when they could not all be written; then an unknown part of them may be
  // there.
  virtual bool append(const std::string& name, RecordKind kind, const std::string& bytes) = 0;

  // Makes every successful write and append of the record durable. Returns false when that could
  // not be assured; the last write is then seen by reads but may be lost in a crash.
  virtual bool flush(const std::string& name, RecordKind kind) = 0;

  // Deletes every record of `name`. Returns true when its state record was deleted.
  virtual bool remove(const std::string& name) = 0;

  // Where the record lives, for operators: a file path or a registry path.
  virtual std::string location(const std::string& name, RecordKind kind) const = 0;

  // Keeps a copy of the record's bytes as they are stored now, durably, under a name of
  // its own that no later write or remove of this store touches: on POSIX the file
  // `<record file>.<suffix>` beside it; on Windows the file
  // %ProgramData%\VORN\<name>.record.<suffix> (.settings, .journal for the other kinds)
  // beside the journal, as a registry value could not outlive the removal of its key.
  // Where that name is taken, "-2", "-3" and so on are added to it, so that no copy ever
  // replaces another. Returns false when there is no record or the copy could not be
  // made (lastError() says why); otherwise `copy` names where it is.
  virtual bool keepCopy(const std::string& name, RecordKind kind, const std::string& suffix,
                        std::string& copy) = 0;

  // What the last failed read, write, append, flush or copy of this store failed at:
  // the system call, the path, the system's own account of the error and its number.
  virtual std::string lastError() const = 0;
  // Whether that failure was a refusal for want of rights (EACCES or EPERM; on Windows
  // ERROR_ACCESS_DENIED), which running as an administrator would cure.
  virtual bool lastErrorIsAccessDenied() const = 0;
};

// The store of this computer: the registry on Windows, the state directory on POSIX.
std::unique_ptr<RecordStore> openSystemRecordStore();

}  // namespace platform

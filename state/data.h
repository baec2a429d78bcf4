// The server's settings and their persistence: the operator's settings (port,
// listening address), the pool size, the values carried into leases, the moment the
// state was created, and the further settings of the settings record. One object per
// process, built by the run mode and living until it ends.
//
// The whole persisted state is one record: these settings and the leases (which the
// server's ledger owns, see state/local_ledger.h), and beside it the journal of the
// ledger's changes since the record was written. Data loads the record and replays its
// journal when it is constructed, keeps the leases they held until the ledger takes them
// over, writes the record (a snapshot) from its settings and the leases it is given, and
// appends the changes the ledger hands it to the journal.
//
// No stored record is ever lost without a word. A record that is there but cannot be
// read is never written over (readFailure). A state record that reads as damaged
// (recordDamage) is loaded as far as it reads, and the first save keeps a copy of its
// bytes beside it before writing over it (damagedRecordCopy). A record that is short by
// design (fields missing at its end, such as an older record without its listening
// address) is not damaged.
//
// Threads: the settings are set before the web server starts, from the run mode's
// thread. Once the token table is built, the settings that the running server uses
// (pool size, date value, required application version) and those kept for the next
// start (port, listening address) change only through TokenTable::changeSettings,
// which holds the table, and are read while it is held. The settings record is
// changed by one thread at a time (the administrator's channel serialises its
// commands). The saves and appends are called by one thread at a time (the token
// table serialises them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/record_store.h"
#include "platform/thread_annotations.h"
#include "state/change_journal.h"
#include "state/lease_list.h"
#include "state/settings_record.h"
#include "state/token_lease.h"

// The listening address that means all interfaces. It is deliberately not a dotted
// address, so it can never be typed in by accident or probed as one.
inline constexpr char anyAddressText[] = "any";

class Data {
 public:
  // Forms the record's name from `storeBaseText` (lower-cased, blanks as "_") and the
  // title label from `instanceLabelText` (lower-cased), then loads the state and the
  // settings record from `store`, which is not owned and must outlive this object.
  Data(std::string storeBaseText, std::string instanceLabelText, platform::RecordStore& store);
  virtual ~Data();

  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // Writes the record from the settings and `leases`, in table order, flushes it, and
  // starts an empty journal after it; over a damaged record, keeps a copy of that first.
  // Returns false when any of it could not be done, and at once while readFailure() is
  // set; nothing in memory changes either way.
  bool saveState(const vorn::LeaseList& leases);
  // The record text of the settings and `leases`.
  std::string recordText(const vorn::LeaseList& leases) const;
  // saveState for a record text made earlier by recordText.
  bool writeSnapshot(const std::string& record);
  // Appends journal entries (change_journal.h) and flushes them. Returns false when
  // they could not all be written and flushed: the journal may then end in a torn entry,
  // and only a new snapshot makes the state whole again.
  bool appendChanges(const std::string& entries);
  // Writes the settings record. Returns false when it could not be written or flushed,
  // when the stored one is of a newer format, which this program must not overwrite,
  // and while readFailure() is set.
  bool saveSettings();
  // Deletes the record and the settings record. Returns true when the record was
  // deleted.
  bool deleteState();

  // Whether a record was found at construction.
  bool recordLoaded() const { return recordLoaded_; }
  // Why a stored record (the state record, its journal or the settings record) could
  // not be read at construction, in the store's words ("open <path>: <error> (errno
  // N)"); empty when each was read or is not there. While it is set, nothing is saved.
  const std::string& readFailure() const { return readFailure_; }
  // Whether that was a refusal for want of rights.
  bool readFailureIsAccessDenied() const { return readFailureDenied_; }
  // Why the state record read at construction is damaged: a field of the first four
  // that holds no number, or a lease count that promises more leases than the text
  // holds. Empty when it is sound or there was none.
  const std::string& recordDamage() const { return recordDamage_; }
  // Where the first save after a damaged record kept that record's bytes, under the
  // name `<record>.damaged-<UTC time, YYYYMMDDTHHMMSSZ>`; empty until then.
  std::string damagedRecordCopy() const EXCLUDES(damageMutex_);
  // How the replay of the journal after the record went at construction.
  const vorn::journal::Replay& journalReplay() const { return journalReplay_; }
  // The leases the record held, in stored order; the first call takes them, later
  // calls return none. The token table calls it once when it is built.
  vorn::LeaseList takeLoadedLeases();

  platform::RecordStore& store() const { return store_; }

  // The record's name formed from a store base name: lower-cased, blanks as "_".
  static std::string storeNameFor(std::string storeBaseText);

  // The settings rules.
  static bool isPortAllowed(int port);
  static bool isListenAddressValid(const std::string& text);
  static bool isAddressInUse(int port, const std::string& address);

  std::string storeName;
  std::string instanceLabel;
  std::int32_t tokenCount = 0;
  std::int64_t dateValue = 0;
  std::int32_t port = -1;
  std::int64_t startTime = 0;
  std::string requiredAppVersion;
  std::string listenAddress;
  // Settings that the state record has no room for.
  vorn::SettingsRecord settings;

 private:
  // Reads the record into the members; false when there was no readable record (the
  // members then keep their initial values). Only the constructor calls it: a second
  // load would append the leases once more.
  bool loadState();
  // Applies to the loaded leases the journal that follows `record`.
  void replayJournal(const std::string& record);
  void loadSettings();
  // Reads a record; notes a failure in readFailure_. Returns true when it was found.
  bool readRecord(platform::RecordKind kind, std::string& bytes);
  // Keeps the bytes of a damaged record aside once. Returns false when that failed.
  bool keepDamagedRecord() EXCLUDES(damageMutex_);

  platform::RecordStore& store_;
  bool recordLoaded_ = false;
  std::string readFailure_;
  bool readFailureDenied_ = false;
  std::string recordDamage_;
  // Set by the save that keeps the copy, on the token table's saving thread; read by
  // any thread (the administrator's channel shows it).
  mutable platform::Mutex damageMutex_;
  std::string damagedRecordCopy_ GUARDED_BY(damageMutex_);
  vorn::journal::Replay journalReplay_;
  vorn::LeaseList loadedLeases_;
};

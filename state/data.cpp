// Construction, the state record and the settings rules of Data.
#include "state/data.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>
#include <utility>

#include "platform/clock.h"
#include "platform/network.h"
#include "platform/record_store.h"
#include "state/change_journal.h"
#include "state/date_text.h"
#include "state/record_fields.h"

namespace {

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What the first four fields of the record hold.
constexpr const char* headFieldNames[] = {"pool size", "date value", "port", "lease count"};

// The most leases a record text can hold when `fieldsAfterCount` fields follow its lease
// count: ten fields each, but the last lease of a text may end after its eighth (when
// nothing follows it).
std::int64_t leasesRoomFor(std::int64_t fieldsAfterCount) {
  return fieldsAfterCount < 8 ? 0 : (fieldsAfterCount + 2) / 10;
}

// `seconds` as a UTC time in the ISO 8601 basic form, 20261231T235959Z: a name part
// that sorts by time, without the ":" that a Windows file name may not hold.
std::string fileNameTime(std::int64_t seconds) {
  std::string text = vorn::formatIsoTime(seconds);
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '-' || c == ':'; }),
             text.end());
  return text;
}

}  // namespace

Data::Data(std::string storeBaseText, std::string instanceLabelText,
           platform::RecordStore& store)
    : startTime(platform::currentTime()), store_(store) {
  if (!instanceLabelText.empty()) instanceLabel = lowerCased(std::move(instanceLabelText));
  storeName = storeNameFor(std::move(storeBaseText));
  recordLoaded_ = loadState();
  loadSettings();
}

Data::~Data() = default;

std::string Data::storeNameFor(std::string storeBaseText) {
  std::string name = lowerCased(std::move(storeBaseText));
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

bool Data::readRecord(platform::RecordKind kind, std::string& bytes) {
  switch (store_.read(storeName, kind, bytes)) {
    case platform::ReadOutcome::found: return true;
    case platform::ReadOutcome::absent: return false;
    case platform::ReadOutcome::unreadable: break;
  }
  if (readFailure_.empty()) {
    readFailure_ = store_.lastError();
    readFailureDenied_ = store_.lastErrorIsAccessDenied();
  }
  return false;
}

bool Data::loadState() {
  std::string bytes;
  if (!readRecord(platform::RecordKind::state, bytes)) return false;
  // The record is text: anything after a zero byte is not part of it.
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  if (bytes.empty()) return false;

  // Fields that a short record lacks keep their initial values; a field that is there
  // but holds no number is damage, which the reader would take as 0 or as a part.
  std::istringstream in(bytes);
  std::string head[4];
  int headFields = 0;
  while (headFields < 4 && (headFields == 0 || !vorn::isExhausted(in))) {
    head[headFields] = vorn::readField(in);
    if (recordDamage_.empty() && !vorn::isDecimalNumber(head[headFields])) {
      recordDamage_ = std::string("the ") + headFieldNames[headFields] + " (field " +
                      std::to_string(headFields + 1) + ") is not a number";
    }
    ++headFields;
  }
  tokenCount = vorn::toInt32(head[0]);
  if (headFields > 1) dateValue = vorn::toInt64(head[1]);
  if (headFields > 2) port = vorn::toInt32(head[2]);
  const std::int64_t count = headFields > 3 ? vorn::toInt64(head[3]) : 0;
  const auto separators = std::count(bytes.begin(), bytes.end(), vorn::recordSeparator);
  const std::int64_t fieldsAfterCount = static_cast<std::int64_t>(separators) + 1 - 4;
  const std::int64_t room = leasesRoomFor(fieldsAfterCount);
  if (recordDamage_.empty() && count < 0) {
    recordDamage_ = "the lease count (field 4) is below zero";
  } else if (recordDamage_.empty() && count > room) {
    recordDamage_ = "the lease count promises " + std::to_string(count) +
                    " leases, but the text holds at most " + std::to_string(room);
  }
  // A damaged count must not make us build leases the text does not hold.
  for (std::int64_t i = 0; i < count && !vorn::isExhausted(in); ++i) {
    loadedLeases_.append(vorn::readLease(in));
  }
  if (!vorn::isExhausted(in)) requiredAppVersion = vorn::unescapeField(vorn::readField(in));
  if (!vorn::isExhausted(in)) listenAddress = vorn::unescapeField(vorn::readField(in));
  replayJournal(bytes);
  return true;
}

void Data::replayJournal(const std::string& record) {
  std::string journal;
  readRecord(platform::RecordKind::journal, journal);
  journalReplay_ = vorn::journal::replay(journal, record, loadedLeases_);
}

void Data::loadSettings() {
  std::string bytes;
  if (readRecord(platform::RecordKind::settings, bytes)) settings.parse(bytes);
}

vorn::LeaseList Data::takeLoadedLeases() { return std::exchange(loadedLeases_, vorn::LeaseList()); }

std::string Data::recordText(const vorn::LeaseList& leases) const {
  const char sep = vorn::recordSeparator;
  std::string out;
  // A lease takes some 70 bytes with short texts; one allocation covers the usual case.
  out.reserve(64 + leases.size() * 96);
  vorn::appendDecimal(out, tokenCount);
  out += sep;
  vorn::appendDecimal(out, dateValue);
  out += sep;
  vorn::appendDecimal(out, port);
  out += sep;
  vorn::appendDecimal(out, static_cast<std::int64_t>(leases.size()));
  for (const vorn::TokenLease& lease : leases) {
    out += sep;
    vorn::appendLease(out, lease);
  }
  out += sep;
  vorn::appendEscapedField(out, requiredAppVersion);
  out += sep;
  vorn::appendEscapedField(out, listenAddress);
  return out;
}

bool Data::saveState(const vorn::LeaseList& leases) { return writeSnapshot(recordText(leases)); }

std::string Data::damagedRecordCopy() const {
  platform::MutexLock hold(damageMutex_);
  return damagedRecordCopy_;
}

bool Data::keepDamagedRecord() {
  if (recordDamage_.empty()) return true;
  platform::MutexLock hold(damageMutex_);
  if (!damagedRecordCopy_.empty()) return true;
  return store_.keepCopy(storeName, platform::RecordKind::state,
                         "damaged-" + fileNameTime(platform::currentTime()), damagedRecordCopy_);
}

bool Data::writeSnapshot(const std::string& record) {
  using platform::RecordKind;
  if (!readFailure_.empty() || !keepDamagedRecord()) return false;
  // The record first: a crash before the new journal is in place leaves the old one,
  // which names the old record and is then ignored.
  return store_.write(storeName, RecordKind::state, record) &&
         store_.flush(storeName, RecordKind::state) &&
         store_.write(storeName, RecordKind::journal, vorn::journal::start(record)) &&
         store_.flush(storeName, RecordKind::journal);
}

bool Data::appendChanges(const std::string& entries) {
  return store_.append(storeName, platform::RecordKind::journal, entries) &&
         store_.flush(storeName, platform::RecordKind::journal);
}

bool Data::saveSettings() {
  if (!settings.isWritable() || !readFailure_.empty()) return false;
  return store_.write(storeName, platform::RecordKind::settings, settings.text()) &&
         store_.flush(storeName, platform::RecordKind::settings);
}

bool Data::deleteState() { return store_.remove(storeName); }

bool Data::isPortAllowed(int port) {
  // Ports of well-known protocols that browsers refuse to talk HTTP to.
  static constexpr int blocked[] = {
      1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
      42,   43,   53,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,
      113,  115,  117,  119,  123,  135,  139,  143,  179,  389,  427,  465,  512,  513,
      514,  515,  526,  530,  531,  532,  540,  548,  556,  563,  587,  601,  636,  993,
      995,  2049, 3659, 4045, 6000, 6665, 6666, 6667, 6668, 6669, 6697};
  return std::find(std::begin(blocked), std::end(blocked), port) == std::end(blocked);
}

bool Data::isListenAddressValid(const std::string& text) {
  if (text == anyAddressText) return true;
  const std::regex fourGroups(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  const std::regex sixGroups(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return std::regex_match(text, fourGroups) || std::regex_match(text, sixGroups);
}

bool Data::isAddressInUse(int port, const std::string& address) {
  return platform::isTcpPortAnswering(port, address);
}

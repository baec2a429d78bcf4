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
#include "state/record_fields.h"

namespace {

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

bool Data::loadState() {
  std::string bytes;
  if (!store_.read(storeName, platform::RecordKind::state, bytes)) return false;
  // The record is text: anything after a zero byte is not part of it.
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  if (bytes.empty()) return false;

  // Fields that a short record lacks keep their initial values.
  std::istringstream in(bytes);
  tokenCount = vorn::toInt32(vorn::readField(in));
  if (!vorn::isExhausted(in)) dateValue = vorn::toInt64(vorn::readField(in));
  if (!vorn::isExhausted(in)) port = vorn::toInt32(vorn::readField(in));
  const std::int64_t count = vorn::isExhausted(in) ? 0 : vorn::toInt64(vorn::readField(in));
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
  store_.read(storeName, platform::RecordKind::journal, journal);
  journalReplay_ = vorn::journal::replay(journal, record, loadedLeases_);
}

void Data::loadSettings() {
  std::string bytes;
  if (store_.read(storeName, platform::RecordKind::settings, bytes)) settings.parse(bytes);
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

bool Data::writeSnapshot(const std::string& record) {
  using platform::RecordKind;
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
  if (!settings.isWritable()) return false;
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

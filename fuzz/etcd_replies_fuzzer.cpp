// Fuzzes everything the server reads from etcd: the answers of its JSON gateway (a
// range, a transaction, a line of a watch's stream, a lease grant, any answer's header)
// and the pool's own values kept in etcd (the settings, a lease, a lease's key). An
// answer may come from a broken or hostile member, so no bytes may crash the process:
// the answer readers return or throw StoreUnreachable, nothing else; the value readers
// return a value or nothing and throw nothing. A settings value they accept must come
// back the same once written again, so that servers never disagree on a pool's size.
//
// Input: the first byte chooses the reader (its value modulo the number of readers: the
// seeds begin with '0', '1', ... in the order of `readers` below), the rest is the
// answer or value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cluster/etcd_replies.h"
#include "cluster/etcd_transport.h"
#include "cluster/pool_layout.h"
#include "cluster/shared_settings.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace vorn::cluster;

// An answer reader: it may refuse the answer, by StoreUnreachable only.
template <typename Answer>
void readAnswer(Answer (*reader)(const std::string&), const std::string& body) {
  try {
    (void)reader(body);
  } catch (const StoreUnreachable&) {
  }
}

void readSettings(const std::string& value) {
  const std::optional<SharedSettings> settings = settingsOfValue(value);
  if (!settings) return;
  const std::optional<SharedSettings> again = settingsOfValue(settingsValue(*settings));
  if (!again || *again != *settings) fuzzing::fail("settings read differently once written", value);
}

// A lease value of either layout: the record's lease text, or an identifier key's entry.
void readLeaseValue(const std::string& value) {
  (void)leaseOfValue(value);
  (void)entryOfValue(value);
}

// An identifier key or a slot key of the pool.
void readLeaseKey(const std::string& key) {
  static const PoolLayout layout("fuzz");
  const std::optional<std::string> tokenId = layout.tokenIdOfKey(key);
  if (tokenId && layout.idKey(*tokenId) != key) fuzzing::fail("an identifier key read differently once written", key);
  const std::optional<std::int64_t> slot = layout.slotOfKey(key);
  if (slot && layout.slotKey(*slot) != key) fuzzing::fail("a slot key read differently once written", key);
}

using Reader = void (*)(const std::string&);
constexpr Reader readers[] = {
    [](const std::string& body) { readAnswer(rangeReplyOf, body); },       // '0'
    [](const std::string& body) { readAnswer(txnReplyOf, body); },         // '1'
    [](const std::string& line) { readAnswer(watchMessageOf, line); },     // '2'
    [](const std::string& body) { readAnswer(leaseGrantReplyOf, body); },  // '3'
    [](const std::string& body) { readAnswer(headerRevisionOf, body); },   // '4'
    readSettings,                                                    // '5'
    readLeaseValue,                                                  // '6'
    readLeaseKey,                                                    // '7'
};
constexpr std::size_t readerCount = sizeof readers / sizeof readers[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  fuzzing::prepareProcess();
  const std::string input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  // Any exception that escapes the reader reaches libFuzzer, which reports it as a crash.
  readers[bytes[0] % readerCount](input);
  return 0;
}

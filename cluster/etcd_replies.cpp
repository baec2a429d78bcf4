/*
 * Reads the bodies of etcd gateway answers into the plain structs of etcd_replies.h. Each public
 * reader parses the text once, then walks it with small field readers. These readers return a
 * default for a field that is absent or null, and otherwise check its JSON type, so any mismatch
 * ends in malformed() and therefore in StoreUnreachable. rangeOf and keyValueOf are shared by
 * range answers, the reads of a transaction and the events of a watch. Nothing is kept between
 * calls.
 */
#include "cluster/etcd_replies.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "cluster/base64.h"
#include "cluster/etcd_transport.h"

namespace vorn::cluster {
namespace {

using nlohmann::json;

// [[noreturn]] lets the readers below end on a call to this with no value returned after it.
[[noreturn]] void malformed(const std::string& what) {
  throw StoreUnreachable("etcd's answer is not what etcd sends: " + what);
}

// Only json::exception is turned into StoreUnreachable: an empty body, "<html>…" or a string that
// is not UTF-8 is refused here.
json parsed(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    malformed("not JSON");
  }
}

// The object check sits here so that every reader refuses a parent that is not an object, such as
// a top-level array or a "header" that is a string. A null field counts as absent, so
// {"canceled":null} reads as false.
const json* field(const json& object, const char* name) {
  if (!object.is_object()) malformed(std::string("no object around \"") + name + "\"");
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A missing object yields a static empty one, so the reference returned stays valid and a body
// without "header" gives revision 0 instead of throwing.
const json& objectField(const json& object, const char* name) {
  static const json empty = json::object();
  const json* found = field(object, name);
  if (found == nullptr) return empty;
  if (!found->is_object()) malformed(std::string("\"") + name + "\" is not an object");
  return *found;
}

// A missing array yields a static empty one, so a range without "kvs" loops zero times.
const json& arrayField(const json& object, const char* name) {
  static const json empty = json::array();
  const json* found = field(object, name);
  if (found == nullptr) return empty;
  if (!found->is_array()) malformed(std::string("\"") + name + "\" is not an array");
  return *found;
}

// A 64-bit number, written as a string of digits (as the gateway writes it) or as a
// number; 0 when left out. Nothing else passes: a number that does not fit, a fraction,
// text with more than the number in it.
std::int64_t numberField(const json& object, const char* name) {
  const json* found = field(object, name);
  if (found == nullptr) return 0;
  // nlohmann stores a non-negative integer as unsigned, so 3 takes this branch.
  // 18446744073709551615 exceeds int64's maximum and falls through to malformed. Negative integers
  // take the next branch; fractions and booleans match no branch and are refused.
  if (found->is_number_unsigned()) {
    const std::uint64_t value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  } else if (found->is_number_integer()) {
    return found->get<std::int64_t>();
  } else if (found->is_string()) {
    const std::string& text = found->get_ref<const std::string&>();
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars must use up the whole text and takes no '+' or leading blank. "3" gives 3. "+3",
    // " 3" and "3 apples" (stop short of end) are refused, and so is "99999999999999999999" (out
    // of range).
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error == std::errc() && stop == end) return value;
  }
  malformed(std::string("\"") + name + "\" is not a number");
}

// Only JSON true or false passes; the string "true" or the number 1 is refused.
bool boolField(const json& object, const char* name) {
  const json* found = field(object, name);
  if (found == nullptr) return false;
  if (!found->is_boolean()) malformed(std::string("\"") + name + "\" is not true or false");
  return found->get<bool>();
}

std::string textField(const json& object, const char* name) {
  const json* found = field(object, name);
  if (found == nullptr) return "";
  if (!found->is_string()) malformed(std::string("\"") + name + "\" is not a string");
  return found->get<std::string>();
}

// The gateway writes keys and values in base64; text that base64Decode rejects, such as "x!", is
// refused.
std::string bytesField(const json& object, const char* name) {
  const std::optional<std::string> bytes = base64Decode(textField(object, name));
  if (!bytes) malformed(std::string("\"") + name + "\" is not base64");
  return *bytes;
}

KeyValue keyValueOf(const json& kv) {
  if (!kv.is_object()) malformed("a key is not an object");
  return KeyValue{bytesField(kv, "key"), bytesField(kv, "value"), numberField(kv, "create_revision"),
                  numberField(kv, "mod_revision"), numberField(kv, "lease")};
}

// A body without "header" or without "revision" gives 0.
std::int64_t headerRevision(const json& reply) { return numberField(objectField(reply, "header"), "revision"); }

// The revision is passed in rather than read, so each read in a transaction gets the transaction
// header's revision, not the nested one.
RangeReply rangeOf(const json& reply, std::int64_t revision) {
  RangeReply range;
  range.revision = revision;
  for (const json& kv : arrayField(reply, "kvs")) range.kvs.push_back(keyValueOf(kv));
  range.count = numberField(reply, "count");
  range.more = boolField(reply, "more");
  return range;
}

}  // namespace

RangeReply rangeReplyOf(const std::string& body) {
  const json reply = parsed(body);
  return rangeOf(reply, headerRevision(reply));
}

TxnReply txnReplyOf(const std::string& body) {
  const json reply = parsed(body);
  TxnReply txn;
  txn.revision = headerRevision(reply);
  txn.succeeded = boolField(reply, "succeeded");
  // One entry per response, in operation order. Responses without response_range, such as puts,
  // get nullopt so that indexes match the branch's operations.
  for (const json& response : arrayField(reply, "responses")) {
    if (!response.is_object()) malformed("a response is not an object");
    const json* range = field(response, "response_range");
    if (range != nullptr) {
      if (!range->is_object()) malformed("\"response_range\" is not an object");
      txn.reads.emplace_back(rangeOf(*range, txn.revision));
    } else {
      txn.reads.emplace_back(std::nullopt);
    }
  }
  return txn;
}

WatchMessage watchMessageOf(const std::string& line) {
  const json message = parsed(line);
  WatchMessage watch;
  // The error is checked before anything else, so a line carrying one is never read for "result".
  if (const json* error = field(message, "error")) {
    // The stream's own errors carry their words inside "error"; a request the gateway
    // refused outright has them beside it.
    watch.failure = textField(error->is_object() ? *error : message, "message");
    if (watch.failure.empty()) watch.failure = "the watch failed";
    return watch;
  }
  const json& result = objectField(message, "result");
  // The revision is set before the compaction and cancel checks, so an ending message still
  // carries it.
  watch.revision = headerRevision(result);
  watch.created = boolField(result, "created");
  // Compaction is checked before "canceled" because a compacted answer also has canceled true (see
  // the test "compacted"); the compaction reason wins.
  if (numberField(result, "compact_revision") != 0) {
    watch.failure = "the watched revision is no longer kept (compacted)";
    return watch;
  }
  if (boolField(result, "canceled")) {
    watch.failure = textField(result, "cancel_reason");
    if (watch.failure.empty()) watch.failure = "etcd cancelled the watch";
    return watch;
  }
  for (const json& event : arrayField(result, "events")) {
    if (!event.is_object()) malformed("an event is not an object");
    const json* kv = field(event, "kv");
    if (kv == nullptr) malformed("an event without its key");
    // Any type but "DELETE" is a put, including an absent type, since the gateway leaves out zero
    // values. A non-string type is refused by textField.
    watch.events.push_back(WatchEvent{textField(event, "type") == "DELETE", keyValueOf(*kv)});
  }
  return watch;
}

std::int64_t leaseGrantReplyOf(const std::string& body) {
  const json reply = parsed(body);
  const std::int64_t id = numberField(reply, "ID");
  // 0 is both the value for an absent ID and no granted lease, so a grant without "ID" is refused.
  if (id == 0) malformed("a lease without its identifier");
  return id;
}

std::int64_t headerRevisionOf(const std::string& body) { return headerRevision(parsed(body)); }

}  // namespace vorn::cluster

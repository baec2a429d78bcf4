/*
 * Speaks etcd's v3 JSON gateway. Requests are built as JSON with keys and values in base64 and
 * 64-bit numbers as decimal strings, then sent through transport_ by post, and the replies are
 * parsed by the matching reply functions. post also keeps the latest member clock sample under
 * clockMutex_ for lastClockSample. rangePrefix reads a whole prefix in pages pinned to one
 * revision, and watch turns the streamed reply into one message per line.
 */
#include "cluster/etcd_client.h"

#include <nlohmann/json.hpp>

#include "cluster/base64.h"

namespace vorn::cluster {
namespace {

using nlohmann::json;

// Keys fetched by one page of a whole-prefix read: big enough that a pool of 100,000
// leases takes few round trips, small enough that no answer nears etcd's message limits.
constexpr std::int64_t pageKeys = 5000;

// The fallback return after the switch is reached only for a value outside the enum; resultName
// below does the same.
const char* targetName(Compare::Target target) {
  switch (target) {
    case Compare::Target::createRevision: return "CREATE";
    case Compare::Target::modRevision: return "MOD";
    case Compare::Target::value: return "VALUE";
  }
  return "MOD";
}

const char* resultName(Compare::Result result) {
  switch (result) {
    case Compare::Result::equal: return "EQUAL";
    case Compare::Result::notEqual: return "NOT_EQUAL";
    case Compare::Result::less: return "LESS";
    case Compare::Result::greater: return "GREATER";
  }
  return "EQUAL";
}

// The number goes in a field named after the target (create_revision or mod_revision), while a
// value compare carries the value in base64 instead.
json compareJson(const Compare& compare) {
  json object = {{"key", base64Encode(compare.key)},
                 {"target", targetName(compare.target)},
                 {"result", resultName(compare.result)}};
  // An empty rangeEnd leaves the field out, so the compare covers the single key.
  if (!compare.rangeEnd.empty()) object["range_end"] = base64Encode(compare.rangeEnd);
  switch (compare.target) {
    case Compare::Target::createRevision:
      object["create_revision"] = std::to_string(compare.revision);
      break;
    case Compare::Target::modRevision:
      object["mod_revision"] = std::to_string(compare.revision);
      break;
    case Compare::Target::value:
      object["value"] = base64Encode(compare.value);
      break;
  }
  return object;
}

json rangeRequest(const std::string& key, const std::string& rangeEnd) {
  json request = {{"key", base64Encode(key)}};
  if (!rangeEnd.empty()) request["range_end"] = base64Encode(rangeEnd);
  return request;
}

json operationJson(const TxnOperation& operation) {
  switch (operation.kind) {
    case TxnOperation::Kind::put: {
      json put = {{"key", base64Encode(operation.key)}, {"value", base64Encode(operation.value)}};
      // A lease of 0 means no lease, and the field is left out.
      if (operation.lease != 0) put["lease"] = std::to_string(operation.lease);
      return {{"request_put", put}};
    }
    case TxnOperation::Kind::remove:
      // A delete names a single key only; no range_end is sent.
      return {{"request_delete_range", {{"key", base64Encode(operation.key)}}}};
    case TxnOperation::Kind::read:
      return {{"request_range", rangeRequest(operation.key, operation.rangeEnd)}};
  }
  return json::object();
}

}  // namespace

// Gives the smallest key above every key that starts with prefix. It raises the last byte below
// 0xff and drops the 0xff bytes after it, so "a/" gives "a0" and "a\xff" gives "b". The byte is
// handled as unsigned so that the comparison with 0xff holds where char is signed.
std::string rangeEndOf(std::string prefix) {
  while (!prefix.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last < 0xff) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  // An empty or all-0xff prefix gives a single NUL byte, which the gateway reads as no upper
  // bound.
  return std::string(1, '\0');  // every key
}

// Compares the create revision with 0, which etcd reports for a key that does not exist; a
// rangeEnd extends the guard over a range.
Compare Compare::absent(std::string key, std::string rangeEnd) {
  Compare compare;
  compare.key = std::move(key);
  compare.rangeEnd = std::move(rangeEnd);
  compare.target = Target::createRevision;
  compare.revision = 0;
  return compare;
}

Compare Compare::unchangedSince(std::string key, std::int64_t modRevision) {
  Compare compare;
  compare.key = std::move(key);
  compare.target = Target::modRevision;
  compare.revision = modRevision;
  return compare;
}

TxnOperation TxnOperation::put(std::string key, std::string value, std::int64_t lease) {
  TxnOperation operation;
  operation.kind = Kind::put;
  operation.key = std::move(key);
  operation.value = std::move(value);
  operation.lease = lease;
  return operation;
}

TxnOperation TxnOperation::remove(std::string key) {
  TxnOperation operation;
  operation.kind = Kind::remove;
  operation.key = std::move(key);
  return operation;
}

TxnOperation TxnOperation::read(std::string key, std::string rangeEnd) {
  TxnOperation operation;
  operation.kind = Kind::read;
  operation.key = std::move(key);
  operation.rangeEnd = std::move(rangeEnd);
  return operation;
}

EtcdClient::EtcdClient(EtcdConnection connection, std::chrono::milliseconds timeout)
    : transport_(std::move(connection), timeout) {}

// The member's time is paired with the local time and the steady clock, and replaced under the
// mutex so that lastClockSample always reads a whole sample.
std::string EtcdClient::post(const std::string& path, const std::string& body) const {
  EtcdReply reply = transport_.post(path, body);
  if (reply.memberTime) {
    platform::MutexLock hold(clockMutex_);
    clock_ = ClockSample{*reply.memberTime, reply.localTime, std::chrono::steady_clock::now()};
  }
  return std::move(reply.body);
}

std::optional<ClockSample> EtcdClient::lastClockSample() const {
  platform::MutexLock hold(clockMutex_);
  return clock_;
}

RangeReply EtcdClient::range(const std::string& key, const std::string& rangeEnd,
                             const RangeOptions& options) const {
  json request = rangeRequest(key, rangeEnd);
  // A limit or revision of 0 is left out, which means no limit and the latest revision.
  if (options.limit > 0) request["limit"] = std::to_string(options.limit);
  if (options.revision > 0) request["revision"] = std::to_string(options.revision);
  if (options.countOnly) request["count_only"] = true;
  return rangeReplyOf(post("/v3/kv/range", request.dump()));
}

RangeReply EtcdClient::rangePrefix(const std::string& prefix) const {
  const std::string end = rangeEndOf(prefix);
  RangeReply whole;
  std::string from = prefix;
  RangeOptions options;
  options.limit = pageKeys;
  for (;;) {
    RangeReply page = range(from, end, options);
    // Every page after the first is read at the first one's revision, so the pages
    // together are one consistent read.
    if (options.revision == 0) {
      options.revision = page.revision;
      whole.revision = page.revision;
    }
    for (KeyValue& kv : page.kvs) whole.kvs.push_back(std::move(kv));
    // The loop also stops when the first page is empty, so that back() below is never called on an
    // empty vector.
    if (!page.more || whole.kvs.empty()) break;
    // Appending a NUL gives the smallest key after the last one read, so the next page starts just
    // past it.
    from = whole.kvs.back().key + std::string(1, '\0');
  }
  // count is the number of keys actually fetched, not any total the server reported.
  whole.count = static_cast<std::int64_t>(whole.kvs.size());
  return whole;
}

TxnReply EtcdClient::transaction(const std::vector<Compare>& guards,
                                 const std::vector<TxnOperation>& success,
                                 const std::vector<TxnOperation>& failure) const {
  // All three arrays are sent even when empty.
  json request = {{"compare", json::array()}, {"success", json::array()}, {"failure", json::array()}};
  for (const Compare& guard : guards) request["compare"].push_back(compareJson(guard));
  for (const TxnOperation& operation : success) request["success"].push_back(operationJson(operation));
  for (const TxnOperation& operation : failure) request["failure"].push_back(operationJson(operation));
  return txnReplyOf(post("/v3/kv/txn", request.dump()));
}

std::int64_t EtcdClient::grantLease(std::int64_t ttlSeconds) const {
  return leaseGrantReplyOf(post("/v3/lease/grant", json{{"TTL", std::to_string(ttlSeconds)}}.dump()));
}

void EtcdClient::watch(const std::string& prefix, std::int64_t fromRevision,
                       const std::function<bool(const WatchMessage&, std::string&)>& onMessage,
                       const std::atomic<bool>& stop) const {
  // The watch covers the whole prefix from fromRevision, and progress_notify asks etcd for
  // progress messages while no events arrive.
  json create = rangeRequest(prefix, rangeEndOf(prefix));
  create["start_revision"] = std::to_string(fromRevision);
  create["progress_notify"] = true;
  const std::string body = json{{"create_request", create}}.dump();
  // The stream: one JSON object a line, handed on as each line is complete.
  std::string pending;
  // Bytes may arrive split anywhere, so pending holds a partial line between calls. Returning
  // false ends the stream, with why explaining the reason.
  const auto onBytes = [&](const char* data, std::size_t size, std::string& why) {
    pending.append(data, size);
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.empty()) continue;
      WatchMessage message;
      try {
        message = watchMessageOf(line);
      } catch (const StoreUnreachable& e) {
        why = e.what();
        return false;
      }
      if (!message.failure.empty()) {
        why = message.failure;
        return false;
      }
      if (!onMessage(message, why)) return false;
    }
    return true;
  };
  transport_.stream("/v3/watch", body, onBytes, stop);
}

}  // namespace vorn::cluster

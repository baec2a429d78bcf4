// The answers of etcd's JSON gateway (v3 API), read into plain values. Whatever the
// bytes, a reader returns the answer or throws StoreUnreachable ("etcd's answer is not
// ..."); nothing else escapes, so that no answer of a member, however broken, can end
// the process. The gateway writes 64-bit numbers as strings and leaves out fields that
// are zero, false or empty. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::cluster {

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t createRevision = 0;  // the store revision at which the key was made
  std::int64_t modRevision = 0;     // the store revision of the key's last change
  std::int64_t lease = 0;           // the etcd lease the key is attached to; 0: none
};

struct RangeReply {
  std::int64_t revision = 0;  // the store's revision when it was read
  std::vector<KeyValue> kvs;
  std::int64_t count = 0;  // keys in the range (also beyond a limit)
  bool more = false;       // a limit left some out
};

struct TxnReply {
  std::int64_t revision = 0;  // the store's revision after the change, or at the refusal
  bool succeeded = false;
  // One entry per operation of the branch that ran; the reads' answers, empty for the
  // others.
  std::vector<std::optional<RangeReply>> reads;
};

struct WatchEvent {
  bool deleted = false;
  KeyValue kv;  // a deleted key has no value; its modRevision is that of the deletion
};

struct WatchMessage {
  std::int64_t revision = 0;  // the store's revision the message speaks for
  std::vector<WatchEvent> events;
  bool created = false;
  // Set when the watch ended: etcd cancelled it, the revision asked for is compacted,
  // or the gateway reported an error.
  std::string failure;
};

RangeReply rangeReplyOf(const std::string& body);
TxnReply txnReplyOf(const std::string& body);
// One line of a watch's stream.
WatchMessage watchMessageOf(const std::string& line);
// The identifier of a lease that etcd granted.
std::int64_t leaseGrantReplyOf(const std::string& body);
// The store revision in the header of any answer.
std::int64_t headerRevisionOf(const std::string& body);

}  // namespace vorn::cluster

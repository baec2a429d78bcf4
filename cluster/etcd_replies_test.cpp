/*
 * Checks the etcd_replies readers against bodies as the gateway writes them and against broken
 * ones. The first test runs each case through one reader via outcomeOf and expects "answer" or
 * "refused"; any other exception shows up as its "escaped: …" text and fails the case. The second
 * test checks the failure text that watchMessageOf gives for each way a watch can end. The tests
 * share only the header fragment and the reader lambdas.
 */
#include "cluster/etcd_replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "cluster/etcd_transport.h"

namespace {

using namespace vorn::cluster;

// A header fragment, with 64-bit numbers as strings as the gateway writes them. It is spliced
// between braces with other fields, so it is a "header":{…} member, not a whole object.
const std::string header =
    R"("header":{"cluster_id":"1311411219972220528","member_id":"13782935674576970825","revision":"3","raft_term":"2"})";

// What a reader made of a body: "answer", "refused" (StoreUnreachable), or the other
// exception that escaped it.
std::string outcomeOf(const std::function<void(const std::string&)>& reader, const std::string& body) {
  // StoreUnreachable is caught before std::exception, so a reader's intended refusal is told apart
  // from any other exception that escapes it.
  try {
    reader(body);
    return "answer";
  } catch (const StoreUnreachable&) {
    return "refused";
  } catch (const std::exception& e) {
    return std::string("escaped: ") + e.what();
  }
}

// Each lambda drops the reader's result, so that every reader fits the one std::function signature
// in Case.
const auto range = [](const std::string& body) { rangeReplyOf(body); };
const auto txn = [](const std::string& body) { txnReplyOf(body); };
const auto watch = [](const std::string& line) { watchMessageOf(line); };
const auto leaseGrant = [](const std::string& body) { leaseGrantReplyOf(body); };
const auto revision = [](const std::string& body) { headerRevisionOf(body); };

// nested(2, "{}") gives "[[{}]]". At depth 100000 it checks that deep nesting still ends in an
// answer or StoreUnreachable.
std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Every reader must give an answer or StoreUnreachable for any body, never another exception.
TEST(EtcdReplies, GiveAnAnswerOrStoreUnreachableWhateverTheBytes) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> reader;
    std::string body;
    const char* outcome;
  };
  // The first five cases are well-formed and must be answered. "numbers written as JSON numbers"
  // takes numberField's unsigned branch. "canceled is null and cancel_reason a number" is also
  // answered: a null "canceled" reads as false, so cancel_reason is never read. "a failed
  // transaction" has no "succeeded", which reads as false. The deep nestings fail on a field: kvs
  // of arrays fails keyValueOf's object check, and a top-level array fails field's object check.
  const Case cases[] = {
      {"a range as etcd writes it", range,
       "{" + header + R"(,"kvs":[{"key":"L3Zvcm4=","create_revision":"2","mod_revision":"2","version":"1","value":"eA==","lease":"2614799671065905670"}],"more":true,"count":"2"})",
       "answer"},
      {"a failed transaction with its reads", txn,
       "{" + header + R"(,"responses":[{"response_range":{"header":{"revision":"2"},"count":"1"}},{"response_put":{}}]})",
       "answer"},
      {"a watch's progress notification", watch, R"({"result":{)" + header + "}}", "answer"},
      {"a lease grant", leaseGrant, "{" + header + R"(,"ID":"2614799671065905670","TTL":"60"})", "answer"},
      {"numbers written as JSON numbers", revision, R"({"header":{"revision":3}})", "answer"},

      {"nothing", range, "", "refused"},
      {"not JSON", txn, "<html>502 Bad Gateway</html>", "refused"},
      {"an array, not an object", range, "[1,2]", "refused"},
      {"a bare string", watch, R"("result")", "refused"},
      {"null", leaseGrant, "null", "refused"},
      {"the header is a string", revision, R"({"header":"3"})", "refused"},
      {"the revision is an object", revision, R"({"header":{"revision":{}}})", "refused"},
      {"the revision is a fraction", revision, R"({"header":{"revision":2.5}})", "refused"},
      {"the revision is true", revision, R"({"header":{"revision":true}})", "refused"},
      {"the revision is beyond 64 bits, as text", revision, R"({"header":{"revision":"99999999999999999999"}})",
       "refused"},
      {"the revision is beyond 64 bits, as a number", revision, R"({"header":{"revision":18446744073709551615}})",
       "refused"},
      {"the revision is text with a number in it", revision, R"({"header":{"revision":"3 apples"}})", "refused"},
      {"the revision has a sign before it", revision, R"({"header":{"revision":"+3"}})", "refused"},
      {"the revision has blanks before it", revision, R"({"header":{"revision":" 3"}})", "refused"},
      {"the kvs are an object", range, R"({"kvs":{"key":"eA=="}})", "refused"},
      {"a key is a number", range, R"({"kvs":[{"key":5}]})", "refused"},
      {"a key is not base64", range, R"({"kvs":[{"key":"x!"}]})", "refused"},
      {"a key is an array", range, R"({"kvs":[["key"]]})", "refused"},
      {"more is a string", range, R"({"more":"true"})", "refused"},
      {"count is an array", range, R"({"count":[2]})", "refused"},
      {"succeeded is 1", txn, R"({"succeeded":1})", "refused"},
      {"the responses are a string", txn, R"({"responses":"none"})", "refused"},
      {"a response is a number", txn, R"({"responses":[7]})", "refused"},
      {"a response_range is an array", txn, R"({"responses":[{"response_range":[]}]})", "refused"},
      {"the result is an array", watch, R"({"result":[]})", "refused"},
      {"the events are an object", watch, R"({"result":{"events":{}}})", "refused"},
      {"an event is a string", watch, R"({"result":{"events":["PUT"]}})", "refused"},
      {"an event without its key", watch, R"({"result":{"events":[{"type":"DELETE"}]}})", "refused"},
      {"an event's type is a number", watch, R"({"result":{"events":[{"type":1,"kv":{"key":"eA=="}}]}})",
       "refused"},
      {"created is a string", watch, R"({"result":{"created":"yes"}})", "refused"},
      {"compact_revision is a fraction", watch, R"({"result":{"compact_revision":0.5}})", "refused"},
      {"canceled is null and cancel_reason a number", watch, R"({"result":{"canceled":null,"cancel_reason":7}})",
       "answer"},
      {"a lease without its identifier", leaseGrant, "{" + header + R"(,"TTL":"60"})", "refused"},
      {"the lease identifier is an array", leaseGrant, R"({"ID":["1"]})", "refused"},
      {"keys nested a hundred thousand deep", range, R"({"kvs":)" + nested(100000, "") + "}", "refused"},
      {"a document nested a hundred thousand deep", watch, nested(100000, "{}"), "refused"},
      {"a string that is not UTF-8", range, "{\"kvs\":[{\"key\":\"\xff\xfe\"}]}", "refused"},
  };
  // The case name is streamed into the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(outcomeOf(c.reader, c.body), c.outcome) << c.name;
}

// Checks the failure text for each way a watch can end; an empty text means the watch goes on.
TEST(EtcdReplies, TellWhyAWatchEnded) {
  struct Case {
    const char* name;
    std::string line;
    std::string failure;
  };
  // The compacted case has canceled true yet expects the compaction text, because compaction is
  // checked first. "an error with no words" falls back to "the watch failed". The refused
  // request's "error" is a string, so "message" is read beside it.
  const Case cases[] = {
      {"progress", R"({"result":{)" + header + "}}", ""},
      {"compacted",
       R"({"result":{"header":{"raft_term":"2"},"canceled":true,"compact_revision":"3"}})",
       "the watched revision is no longer kept (compacted)"},
      {"cancelled with a reason",
       R"({"result":{)" + header +
           R"(,"watch_id":"-1","created":true,"canceled":true,"cancel_reason":"rpc error: code = PermissionDenied desc = etcdserver: permission denied"}})",
       "rpc error: code = PermissionDenied desc = etcdserver: permission denied"},
      {"cancelled without a reason", R"({"result":{"canceled":true}})", "etcd cancelled the watch"},
      {"the gateway's error, as the stream writes it",
       R"({"error":{"grpc_code":14,"http_code":503,"message":"etcdserver: no leader","http_status":"Service Unavailable"}})",
       "etcdserver: no leader"},
      {"the gateway's error, as a refused request writes it",
       R"({"error":"json: cannot unmarshal number into Go value of type []uint8","message":"json: cannot unmarshal number into Go value of type []uint8","code":2})",
       "json: cannot unmarshal number into Go value of type []uint8"},
      {"an error with no words", R"({"error":{}})", "the watch failed"},
  };
  // Each line must parse; a throw here fails the whole test, not just the case.
  for (const Case& c : cases) EXPECT_EQ(watchMessageOf(c.line).failure, c.failure) << c.name;
}

}  // namespace

// The group commit toward etcd against a small store in memory that judges guards and
// refuses a key put twice, as etcd does: joined changes get the answers they would have
// got alone, and a busy server sends fewer transactions than it has changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_transport.h"
#include "cluster/txn_batcher.h"

namespace {

using namespace std::chrono_literals;
using vorn::cluster::Compare;
using vorn::cluster::StoreRefused;
using vorn::cluster::StoreUnreachable;
using vorn::cluster::TxnBatcher;
using vorn::cluster::TxnOperation;
using vorn::cluster::TxnReply;

// Keys with the revision of their last change. Once held, the next transaction waits
// until the store is opened, so that the changes made meanwhile queue up behind it
// however slowly their threads start.
class MemoryStore {
 public:
  // Holds the next transaction; returns once it waits.
  void holdNext(const std::function<void()>& startIt) {
    std::promise<void> entered;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      entered_ = &entered;
    }
    startIt();
    entered.get_future().wait();
  }
  void open() { gate_.set_value(); }

  TxnReply transaction(const std::vector<Compare>& guards, const std::vector<TxnOperation>& success,
                       const std::vector<TxnOperation>& failure) {
    std::promise<void>* entered = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      std::swap(entered, entered_);
    }
    if (entered != nullptr) {
      entered->set_value();
      opened_.wait();
    }
    std::lock_guard<std::mutex> hold(mutex_);
    ++transactions;
    largest = std::max(largest, success.size());
    std::set<std::string> written;
    for (const TxnOperation& op : success) {
      if (op.kind != TxnOperation::Kind::read && !written.insert(op.key).second) {
        throw StoreRefused("etcdserver: duplicate key given in txn request");
      }
    }
    TxnReply reply;
    reply.succeeded = true;
    for (const Compare& guard : guards) {
      const auto it = keys_.find(guard.key);
      const std::int64_t modRevision = it == keys_.end() ? 0 : it->second;
      if (modRevision != guard.revision) reply.succeeded = false;
    }
    const std::vector<TxnOperation>& branch = reply.succeeded ? success : failure;
    if (reply.succeeded) apply(success);
    for (const TxnOperation& op : branch) {
      if (op.kind != TxnOperation::Kind::read) {
        reply.reads.emplace_back();
        continue;
      }
      vorn::cluster::RangeReply read;
      if (const auto it = keys_.find(op.key); it != keys_.end()) {
        read.kvs.push_back(vorn::cluster::KeyValue{op.key, "", 0, it->second, 0});
      }
      reply.reads.push_back(read);
    }
    reply.revision = revision_;
    return reply;
  }

  std::int64_t modRevision(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second;
  }

  std::size_t transactions = 0;  // guarded by mutex_ (read after the threads end)
  std::size_t largest = 0;       // the most operations one transaction held

 private:
  void apply(const std::vector<TxnOperation>& success) {
    if (success.empty()) return;
    ++revision_;
    for (const TxnOperation& op : success) {
      if (op.kind == TxnOperation::Kind::put) keys_[op.key] = revision_;
      if (op.kind == TxnOperation::Kind::remove) keys_.erase(op.key);
    }
  }

  std::mutex mutex_;
  std::promise<void>* entered_ = nullptr;
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
  std::map<std::string, std::int64_t> keys_;
  std::int64_t revision_ = 1;
};

TxnBatcher batcherOver(MemoryStore& store, std::size_t inFlight, std::size_t maxOperations = 128) {
  return TxnBatcher([&store](const std::vector<Compare>& g, const std::vector<TxnOperation>& s,
                             const std::vector<TxnOperation>& f) { return store.transaction(g, s, f); },
                    inFlight, maxOperations);
}

// `threads` changes at once, the n-th a put of key `keyOf(n)` guarded on it being absent:
// the first is held at the store until the others have all called the batcher.
std::vector<TxnReply> putAtOnce(MemoryStore& store, TxnBatcher& batcher, int threads,
                                std::string (*keyOf)(int)) {
  std::vector<TxnReply> replies(threads);
  std::vector<std::thread> running;
  std::atomic<int> calling{0};
  const auto start = [&](int n) {
    running.emplace_back([&, n] {
      const std::string key = keyOf(n);
      ++calling;
      replies[n] = batcher.commit({Compare::absent(key)}, {TxnOperation::put(key, "v")},
                                  {TxnOperation::read(key)});
    });
  };
  store.holdNext([&] { start(0); });
  for (int n = 1; n < threads; ++n) start(n);
  while (calling.load() < threads) std::this_thread::sleep_for(1ms);
  // A moment for the last of them to reach the queue.
  std::this_thread::sleep_for(50ms);
  store.open();
  for (std::thread& t : running) t.join();
  return replies;
}

TEST(TxnBatcher, ConcurrentChangesOfDifferentKeysGoOutJoinedAndEachSucceeds) {
  MemoryStore store;
  TxnBatcher batcher = batcherOver(store, 1);
  const std::vector<TxnReply> replies =
      putAtOnce(store, batcher, 40, [](int n) { return "slot/" + std::to_string(n); });
  for (int n = 0; n < 40; ++n) {
    EXPECT_TRUE(replies[n].succeeded) << n;
    EXPECT_EQ(store.modRevision("slot/" + std::to_string(n)), replies[n].revision) << n;
  }
  EXPECT_LT(store.transactions, 40u);
  EXPECT_GT(batcher.statistics().joined, 0u);
  EXPECT_EQ(batcher.statistics().joinedFailed, 0u);
}

TEST(TxnBatcher, ChangesOfOneKeyNeverShareATransactionAndOnlyOneWins) {
  MemoryStore store;
  TxnBatcher batcher = batcherOver(store, 1);
  // Every change wants the same key while it is absent: etcd would refuse a transaction
  // putting it twice, and only the first may win.
  const std::vector<TxnReply> replies = putAtOnce(store, batcher, 20, [](int) { return std::string("id/a"); });
  int won = 0;
  for (const TxnReply& reply : replies) {
    if (reply.succeeded) {
      ++won;
    } else {
      // The loser gets its own failure branch: the key as it is now.
      ASSERT_EQ(reply.reads.size(), 1u);
      ASSERT_TRUE(reply.reads[0].has_value());
      EXPECT_EQ(reply.reads[0]->kvs.size(), 1u);
    }
  }
  EXPECT_EQ(won, 1);
}

TEST(TxnBatcher, AFailedGuardSendsEachChangeAgainAloneWithItsOwnAnswer) {
  MemoryStore store;
  // Half the keys exist already, so half the changes must fail, whatever they were
  // joined with; the others must still succeed.
  {
    TxnBatcher setup = batcherOver(store, 1);
    for (int n = 0; n < 30; n += 2) {
      setup.commit({}, {TxnOperation::put("slot/" + std::to_string(n), "taken")}, {});
    }
  }
  TxnBatcher batcher = batcherOver(store, 1);
  const std::vector<TxnReply> replies =
      putAtOnce(store, batcher, 30, [](int n) { return "slot/" + std::to_string(n); });
  for (int n = 0; n < 30; ++n) EXPECT_EQ(replies[n].succeeded, n % 2 == 1) << n;
  EXPECT_GT(batcher.statistics().joinedFailed, 0u);
}

TEST(TxnBatcher, NoTransactionHoldsMoreThanTheLimit) {
  MemoryStore store;
  TxnBatcher batcher = batcherOver(store, 1, 8);
  putAtOnce(store, batcher, 50, [](int n) { return "slot/" + std::to_string(n); });
  EXPECT_LE(store.largest, 8u);
}

TEST(TxnBatcher, ALostAnswerReachesEveryChangeOfTheTransaction) {
  // The first transaction holds etcd until the others have queued behind it; the answer
  // of the joined one that follows is lost.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> sent{0};
  TxnBatcher batcher(
      [&](const std::vector<Compare>&, const std::vector<TxnOperation>&,
          const std::vector<TxnOperation>&) -> TxnReply {
        if (++sent == 1) {
          opened.wait();
          TxnReply reply;
          reply.succeeded = true;
          return reply;
        }
        throw StoreUnreachable("the member did not answer in time");
      },
      1, 128);
  std::thread first([&] { batcher.commit({}, {TxnOperation::put("first", "v")}, {}); });
  while (sent.load() == 0) std::this_thread::sleep_for(1ms);
  std::atomic<int> lost{0};
  std::vector<std::thread> others;
  for (int n = 0; n < 10; ++n) {
    others.emplace_back([&, n] {
      try {
        batcher.commit({}, {TxnOperation::put("k/" + std::to_string(n), "v")}, {});
      } catch (const StoreUnreachable&) {
        ++lost;
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  gate.set_value();
  first.join();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(lost.load(), 10);
}

}  // namespace

/*
 * Tests for the password functions. They check the acceptance bounds at 7, 8, 256 and 257 bytes
 * and each kind of control character, the hash round trip and its per-hash salt, and that hashes
 * libsodium accepts but outside argon2id or the process's limits never match. They also test the
 * turn gate: HeldTurn threads occupy every turn to show another caller is refused, and a stress
 * run records the most callers ever inside at once.
 */
#include "webadmin/password_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::webadmin {
namespace {

using namespace std::chrono_literals;

// `sizeof password - 1` below leaves out the terminating NUL.
constexpr char password[] = "correct horse battery";

// The NUL case is built with an explicit length of 10, so that the NUL and the "x" after it stay
// in the string. UTF-8 letters are bytes of 0x80 and above, which are not control characters.
TEST(PasswordAcceptable, LengthAndControlCharacters) {
  struct Case {
    const char* name;
    std::string password;
    bool acceptable;
  } cases[] = {
      {"7 bytes", std::string(7, 'x'), false},
      {"8 bytes", std::string(8, 'x'), true},
      {"256 bytes", std::string(256, 'x'), true},
      {"257 bytes", std::string(257, 'x'), false},
      {"UTF-8 letters", "pässwörter", true},
      {"blanks", "a long passphrase", true},
      {"tab", "password\tx", false},
      {"line end", "password\n", false},
      {"carriage return", "password\r", false},
      {"DEL", "password\x7f", false},
      {"NUL", std::string("password\0x", 10), false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(isPasswordAcceptable(c.password, error), c.acceptable) << c.name;
    // An error text must be set exactly when the password is refused.
    EXPECT_EQ(error.empty(), c.acceptable) << c.name << ": " << error;
  }
}

TEST(PasswordHash, AHashMatchesItsPasswordOnly) {
  std::string hash;
  ASSERT_TRUE(hashPassword(password, hash));
  // The prefix pins the limits: 65536 KiB of memory, 2 passes, 1 lane.
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << hash;
  EXPECT_EQ(hash.find(password), std::string::npos);
  EXPECT_TRUE(isArgon2idHash(hash));
  EXPECT_EQ(checkPassword(password, hash), PasswordCheck::matches);
  EXPECT_EQ(checkPassword("correct horse batterY", hash), PasswordCheck::differs);
  EXPECT_EQ(checkPassword("", hash), PasswordCheck::differs);

  // A salt of its own: the same password hashed again gives another text.
  std::string again;
  ASSERT_TRUE(hashPassword(password, again));
  EXPECT_NE(again, hash);
}

// Hashes that libsodium itself would accept for the password, but that are not
// argon2id, or cost more than the bound on memory allows, or hide behind a NUL.
TEST(PasswordHash, WhatIsNotAnArgon2idHashOfOurLimitsNeverMatches) {
  // libsodium is called directly below, so it must be initialised here; hashPassword prepares it
  // itself.
  ASSERT_GE(sodium_init(), 0);
  const auto madeWith = [](int algorithm, unsigned long long passes, std::size_t memory) {
    char text[crypto_pwhash_STRBYTES] = "";
    EXPECT_EQ(
        crypto_pwhash_str_alg(text, password, sizeof password - 1, passes, memory, algorithm), 0);
    return std::string(text);
  };
  const std::string argon2i =
      madeWith(crypto_pwhash_ALG_ARGON2I13, crypto_pwhash_argon2i_OPSLIMIT_INTERACTIVE,
               crypto_pwhash_argon2i_MEMLIMIT_INTERACTIVE);
  const std::string costly =
      madeWith(crypto_pwhash_ALG_ARGON2ID13, crypto_pwhash_OPSLIMIT_INTERACTIVE,
               2 * crypto_pwhash_MEMLIMIT_INTERACTIVE);
  const std::string slow =
      madeWith(crypto_pwhash_ALG_ARGON2ID13, crypto_pwhash_OPSLIMIT_INTERACTIVE + 1,
               crypto_pwhash_MEMLIMIT_INTERACTIVE);
  // libsodium itself verifies these three, so a `differs` answer for them can only come from
  // checkPassword's own checks.
  ASSERT_EQ(crypto_pwhash_str_verify(argon2i.c_str(), password, sizeof password - 1), 0);
  ASSERT_EQ(crypto_pwhash_str_verify(costly.c_str(), password, sizeof password - 1), 0);
  ASSERT_EQ(crypto_pwhash_str_verify(slow.c_str(), password, sizeof password - 1), 0);
  std::string ours;
  ASSERT_TRUE(hashPassword(password, ours));

  // In the NUL case, c_str() stops at the NUL and libsodium would see a valid hash, so only the
  // NUL check in isArgon2idHash turns it away.
  struct Case {
    const char* name;
    std::string hash;
  } cases[] = {
      {"empty", ""},
      {"the password itself", password},
      {"argon2i", argon2i},
      {"argon2id of twice the memory", costly},
      {"argon2id of one more pass", slow},
      {"ours with a NUL and more after it", ours + std::string(1, '\0') + "x"},
      {"bcrypt", "$2y$10$abcdefghijklmnopqrstuu5Gx8Rk2YwEnVnYdx8VmBiZ8J1Z6hWmS"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPassword(password, c.hash), PasswordCheck::differs) << c.name;
  }
}

// A hash turn held until the test lets it go, by a thread of its own.
class HeldTurn {
 public:
  // The thread takes a turn, raises `inside`, marks itself held under the mutex and then blocks
  // inside `work` until released.
  explicit HeldTurn(std::atomic<int>& inside) : inside_(inside) {
    thread_ = std::thread([this] {
      withHashTurn(hashWaitLimit, [this] {
        ++inside_;
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        --inside_;
      });
    });
  }
  // Releasing before join lets the thread leave its turn even when a test ends early; otherwise
  // join would wait forever.
  ~HeldTurn() {
    release();
    thread_.join();
  }
  void waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  // May run twice, once from a test and once from the destructor; setting the flag again changes
  // nothing.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<int>& inside_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::thread thread_;
};

TEST(PasswordHashGate, WhileEveryTurnIsHeldNoOtherWorkRuns) {
  std::atomic<int> inside{0};
  std::vector<std::unique_ptr<HeldTurn>> held;
  // waitUntilHeld runs before the next HeldTurn is made, so each one really holds a turn when the
  // check below runs.
  for (int i = 0; i < maxConcurrentHashes; ++i) {
    held.push_back(std::make_unique<HeldTurn>(inside));
    held.back()->waitUntilHeld();
  }
  bool ran = false;
  // With every turn held, 50 ms of patience runs out: the call returns false and `work` never
  // runs.
  EXPECT_FALSE(withHashTurn(50ms, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(inside.load(), maxConcurrentHashes);

  held.front()->release();
  // The released thread leaves its turn, so this caller gets it within hashWaitLimit.
  EXPECT_TRUE(withHashTurn(hashWaitLimit, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(PasswordHashGate, ManyCallersNeverRunMoreThanTheBoundAtOnce) {
  // Eight callers of 50 turns each, four times the bound, so callers queue.
  constexpr int callers = 4 * maxConcurrentHashes;
  constexpr int turnsEach = 50;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < turnsEach; ++i) {
        withHashTurn(hashWaitLimit, [&] {
          // `now` is the count inside after entering. The loop raises `most` to it when larger; on
          // failure, compare_exchange_weak reloads `seen` and the loop tries again.
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Yielding while inside widens the overlap between callers, so exceeding the bound would
          // show.
          std::this_thread::yield();
          --inside;
          ++done;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every turn was granted: with trivial work and hashWaitLimit of patience, no caller gave up.
  EXPECT_EQ(done.load(), callers * turnsEach);
  EXPECT_LE(most.load(), maxConcurrentHashes);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace vorn::webadmin

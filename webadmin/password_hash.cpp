#include "webadmin/password_hash.h"

#include <cstdio>
#include <sodium.h>

#include "http/counting_gate.h"
#include "webadmin/sodium_ready.h"

namespace vorn::webadmin {
namespace {

constexpr unsigned long long hashPasses = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t hashMemory = crypto_pwhash_MEMLIMIT_INTERACTIVE;

// The hash of a random password nobody kept, made with the limits above: checking a
// password against it costs what checking one against an account's hash costs.
constexpr char nobodysHash[] =
    "$argon2id$v=19$m=65536,t=2,p=1$2PWVBxMTrhV4jL7zgja1mQ$"
    "9OcPEds4KWe1jcdx3hg6vVkuUH/KxAmAusyTulTSZzk";

CountingGate& hashGate() {
  static CountingGate gate(maxConcurrentHashes);
  return gate;
}

// Whether the hash's memory and passes stay within those of the hashes made here.
bool withinLimits(const std::string& hash) {
  unsigned long memoryKib = 0;
  unsigned long passes = 0;
  unsigned long lanes = 0;
  return std::sscanf(hash.c_str(), "$argon2id$v=%*u$m=%lu,t=%lu,p=%lu$", &memoryKib, &passes,
                     &lanes) == 3 &&
         memoryKib <= hashMemory / 1024 && passes <= hashPasses;
}

bool isControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

bool isPasswordAcceptable(const std::string& password, std::string& error) {
  if (password.size() < shortestPassword) {
    error = "the password is shorter than " + std::to_string(shortestPassword) + " bytes";
    return false;
  }
  if (password.size() > longestPassword) {
    error = "the password is longer than " + std::to_string(longestPassword) + " bytes";
    return false;
  }
  for (char c : password) {
    if (isControlCharacter(c)) {
      error = "the password holds a control character (a tab, a line end or the like)";
      return false;
    }
  }
  return true;
}

bool isArgon2idHash(const std::string& text) {
  constexpr char prefix[] = "$argon2id$";
  // A NUL inside would end the C string libsodium reads early.
  prepareSodium();
  return text.rfind(prefix, 0) == 0 && text.size() < crypto_pwhash_STRBYTES &&
         text.find('\0') == std::string::npos &&
         crypto_pwhash_str_needs_rehash(text.c_str(), hashPasses, hashMemory) != -1;
}

bool withHashTurn(std::chrono::milliseconds patience, const std::function<void()>& work) {
  const CountingGate::Place turn(hashGate(), patience);
  if (!turn.admitted()) return false;
  work();
  return true;
}

bool hashPassword(const std::string& password, std::string& hash) {
  hash.clear();
  prepareSodium();
  char text[crypto_pwhash_STRBYTES];
  bool made = false;
  const bool hadTurn = withHashTurn(hashWaitLimit, [&] {
    made = crypto_pwhash_str(text, password.data(), password.size(), hashPasses, hashMemory) == 0;
  });
  if (!hadTurn || !made) return false;
  hash = text;
  return true;
}

PasswordCheck checkPassword(const std::string& password, const std::string& hash) {
  if (!isArgon2idHash(hash) || !withinLimits(hash)) return PasswordCheck::differs;
  bool matches = false;
  const bool hadTurn = withHashTurn(hashWaitLimit, [&] {
    // -1 also when the memory could not be had: no sign-in then, which is safe.
    matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  });
  if (!hadTurn) return PasswordCheck::busy;
  return matches ? PasswordCheck::matches : PasswordCheck::differs;
}

void spendCheckTime(const std::string& password) {
  static_cast<void>(checkPassword(password, nobodysHash));
}

}  // namespace vorn::webadmin

// Passwords of the web administration's accounts, kept only as argon2id hashes
// (libsodium's crypto_pwhash_str, with its "interactive" limits: 64 MiB and about a
// tenth of a second a hash). Each hash takes that much memory, so at most
// maxConcurrentHashes run at once in the process; a caller past them waits up to
// hashWaitLimit for its turn, then is told the server is busy.
//
// Threads: any; the bound is the process's.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vorn::webadmin {

inline constexpr int maxConcurrentHashes = 2;
inline constexpr std::chrono::seconds hashWaitLimit{10};
// A password is 8 to 256 bytes, without control characters (a tab or a line end is
// a slip of the keyboard or of a script, never meant).
inline constexpr std::size_t shortestPassword = 8;
inline constexpr std::size_t longestPassword = 256;

// Whether `password` may be an account's password; when not, why, as one line for the
// administrator.
bool isPasswordAcceptable(const std::string& password, std::string& error);

// The argon2id hash of `password` with a salt of its own ("$argon2id$v=19$m=..."), in
// `hash`. False when no turn came within hashWaitLimit or the memory could not be had.
bool hashPassword(const std::string& password, std::string& hash);

// Whether `text` reads as an argon2id hash, whatever its limits: the form the accounts
// file keeps a password in.
bool isArgon2idHash(const std::string& text);

enum class PasswordCheck { matches, differs, busy };
// Whether `password` is the one `hash` was made from. A hash that is not argon2id text,
// or that asks for more memory or more passes than the hashes made here (so that the
// bound above holds whatever the accounts file says), never matches. `busy` when no
// turn came within hashWaitLimit.
PasswordCheck checkPassword(const std::string& password, const std::string& hash);

// Takes as long as checkPassword does, for a sign-in to an account that does not exist,
// so that the time of the answer does not tell which accounts exist.
void spendCheckTime(const std::string& password);

// Runs `work` once one of the maxConcurrentHashes turns of the process is free, waiting
// up to `patience` for it. Returns false, without running `work`, when none came free.
// Every hash above takes its turn here, with hashWaitLimit.
bool withHashTurn(std::chrono::milliseconds patience, const std::function<void()>& work);

}  // namespace vorn::webadmin

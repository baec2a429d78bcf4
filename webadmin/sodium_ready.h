// libsodium's one-time start (sodium_init), which must come before its random numbers,
// its hashes and its comparisons are used. Every unit of the web administration that
// calls libsodium calls prepareSodium() first; the first call does the work.
//
// Threads: any; the first call is made once, whichever thread makes it.
#pragma once

namespace vorn::webadmin {

// Starts libsodium once in the process. Ends the process, with a line on stderr, when
// libsodium cannot start (no source of system randomness): a session id or a salt
// without it would be guessable, and nothing of the web administration is safe then.
void prepareSodium();

}  // namespace vorn::webadmin

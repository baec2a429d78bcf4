#include "webadmin/sodium_ready.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::webadmin {

void prepareSodium() {
  // sodium_init is itself safe to call twice, but the static makes the later calls free.
  static const bool started = sodium_init() >= 0;
  if (!started) {
    std::fputs("libsodium cannot start: no source of system randomness\n", stderr);
    std::abort();
  }
}

}  // namespace vorn::webadmin

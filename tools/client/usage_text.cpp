/*
 * Builds each command's --help text by joining its own lead text to shared blocks in a fixed
 * order. acquire and exec take grantOptions, then commonOptions. renew, release and probe list
 * their own few options, then commonOptions. exec's summary and exit codes come from execSummary
 * and execExitCodes, defined in the platform file that is linked in. Command::none, and any value
 * the switch does not name, get the whole-program text.
 */
#include "tools/client/usage_text.h"

namespace vorn::client {
namespace {

// Used by every command's text; it ends in a line end, so the "\n" that follows makes a blank line
// before the exit codes.
constexpr char commonOptions[] =
    "  --server URL[,URL...]  the token server, http://HOST:PORT, or several servers\n"
    "                       of one pool separated by commas: a request goes to the\n"
    "                       next while one cannot be reached or closes without a\n"
    "                       reply, never after an answer (default: $VORN_SERVER,\n"
    "                       else http://127.0.0.1:8080)\n"
    "  --timeout SECONDS    give up on a request to a server after this long\n"
    "                       (default 15)\n"
    "  --help               this text\n";

// Only acquire and exec, the commands that ask for a token, list these.
constexpr char grantOptions[] =
    "  --token-id ID        the token identifier to hold (required; the server keeps\n"
    "                       its first 8 bytes, which must not contain '-')\n"
    "  --login NAME         the user (default: $USER, else $USERNAME)\n"
    "  --computer NAME      this computer (default: its host name; protocol 2 only)\n"
    "  --app-version TEXT   the application version (protocol 2 only)\n"
    "  --protocol 1|2       the protocol version (default 2)\n"
    "  --wait SECONDS       while every token is lent, keep asking for this long\n"
    "  --server-date DATE   the server's date setting, YYYY-MM-DD (1970-01-01 when it\n"
    "                       has none): the grant code is then checked, and a token\n"
    "                       lent under a code that does not fit is handed back\n";

// Shared by every text except exec's, which ends with execExitCodes in its place.
constexpr char exitCodes[] =
    "Exit codes: 0 success, 64 bad usage, 69 server unreachable or no reply,\n"
    "75 no token free, 76 reply not understood, 77 refused (another application\n"
    "version required).\n";

}  // namespace

std::string usageOf(Command command) {
  switch (command) {
    case Command::acquire:
      // The first literal is wrapped in std::string because two char arrays cannot be joined with
      // +; each later + then appends to that string.
      return std::string(
                 "Usage: vorn-client acquire --token-id ID [options]\n"
                 "Asks for a token. On success prints one line, the arguments of\n"
                 "vorn-client renew and vorn-client release for this grant:\n"
                 "  --protocol 2 --token-id ID --grant ENCODED\n"
                 "Keep the token by renewing it every 300 seconds at most, and hand it\n"
                 "back with release when done.\n\n"
                 "Options:\n") +
             grantOptions + commonOptions + "\n" + exitCodes;
    // renew takes an existing grant, so it lists its own three options instead of grantOptions.
    case Command::renew:
      return std::string(
                 "Usage: vorn-client renew --token-id ID --grant ENCODED [--protocol 1|2]\n"
                 "Renews the lease of a grant that acquire printed: it then lasts 900\n"
                 "seconds from now. The server acknowledges every renewal, whether or not\n"
                 "it still knew the lease.\n\n"
                 "Options:\n"
                 "  --token-id ID        the token identifier of the grant\n"
                 "  --grant ENCODED      the encoded grant that acquire printed\n"
                 "  --protocol 1|2       the protocol version (default 2)\n") +
             commonOptions + "\n" + exitCodes;
    case Command::release:
      return std::string(
                 "Usage: vorn-client release --token-id ID --grant ENCODED [--protocol 1|2]\n"
                 "Hands the token of a grant that acquire printed back to the pool, so that\n"
                 "the next client can have it at once. The server acknowledges every\n"
                 "return, whether or not it still knew the lease; a lease granted to the\n"
                 "same identifier since then stays. A server too old to take tokens back\n"
                 "closes without a reply: that counts as success (exit code 0), and the\n"
                 "token returns to the pool when its lease runs out.\n\n"
                 "Options:\n"
                 "  --token-id ID        the token identifier of the grant\n"
                 "  --grant ENCODED      the encoded grant that acquire printed\n"
                 "  --protocol 1|2       the protocol version (default 2)\n") +
             commonOptions + "\n" + exitCodes;
    case Command::probe:
      return std::string(
                 "Usage: vorn-client probe [options]\n"
                 "Tells whether the token server answers.\n\n"
                 "Options:\n") +
             commonOptions + "\n" + exitCodes;
    // --renew-every sits between the grant and common options; its upper bound of 899 stays below
    // the 900-second lease.
    case Command::exec:
      return std::string(
                 "Usage: vorn-client exec --token-id ID [options] -- COMMAND [ARGS...]\n") +
             execSummary + "\nOptions:\n" + grantOptions +
             "  --renew-every SECONDS  renew this often, 1 to 899 (default 300)\n" +
             commonOptions + "\n" + execExitCodes;
    // Breaks out of the switch to the whole-program text below.
    case Command::none:
      break;
  }
  // The program-wide text ends with the general exitCodes, not exec's platform-specific list.
  return std::string(
             "Usage: vorn-client COMMAND [options]\n"
             "Borrows licence tokens from a VORN token server.\n\n"
             "Commands:\n"
             "  acquire   ask for a token and print the grant\n"
             "  renew     renew the lease of a printed grant\n"
             "  release   hand the token of a printed grant back\n"
             "  probe     tell whether the server answers\n"
             "  exec      hold a token while a command runs\n\n"
             "vorn-client COMMAND --help tells more; vorn-client --version prints the version.\n\n") +
         exitCodes;
}

}  // namespace vorn::client

// The fixed texts of vornctl: its help, and the messages an operator acts on. They
// are constants, only read.
#pragma once

namespace vornctl {

inline constexpr char helpText[] =
    "vornctl: look at and change the state record of the VORN token server\n"
    "\n"
    "Usage:\n"
    "  vornctl show                     the record: settings, pool size and every lease\n"
    "  vornctl set pool N               the number of tokens to lend, 0 to 1000000\n"
    "  vornctl set date YYYY-MM-DD      the date carried into every grant\n"
    "                                   (1970-01-01 means no date)\n"
    "  vornctl set app-version TEXT     only clients of exactly this application version\n"
    "                                   get tokens; '' accepts every version\n"
    "  vornctl release TOKENID          drop every lease of one token identifier\n"
    "  vornctl protocol                 the protocol constants, as one JSON object\n"
    "  vornctl help                     this text (also --help, -h)\n"
    "\n"
    "The server rewrites the record after each of its own changes, so set and release\n"
    "refuse to run while a server runs on this computer: stop it first. Changing the\n"
    "record needs administrator (root) rights.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the operation failed or was refused (server running, record not writable,\n"
    "     no lease of that identifier); the record is unchanged\n"
    "  2  bad usage (unknown command, missing or invalid value); nothing was touched\n";

inline constexpr char usageHintText[] = "Run 'vornctl help' for the commands.";

inline constexpr char serverRunningText[] =
    "A VORN server is running on this computer; stop it first: it rewrites the record "
    "after every change and would overwrite this edit.";

inline constexpr char saveFailedText[] =
    "The record cannot be written; changing it needs administrator (root) rights.";

}  // namespace vornctl

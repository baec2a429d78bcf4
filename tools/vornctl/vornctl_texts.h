// The fixed texts of vornctl: its help, and the messages an operator acts on. They
// are constants, only read.
#pragma once

namespace vornctl {

// One string literal made of adjacent literals joined at compile time, so sizeof(helpText) is its
// length plus the terminating NUL. Being inline constexpr, it has a single definition even though
// every file that includes the header sees it. Each command's explanation starts at one fixed
// column, and its continuation lines are indented to that column. The exit-status table at the end
// gives status its own meaning for codes 0, 1 and 3. Messages below that name these outcomes agree
// with this table.
inline constexpr char helpText[] =
    "vornctl: look at and change the VORN token server, running or stopped\n"
    "\n"
    "Usage:\n"
    "  vornctl show [--json]            settings, pool size and every lease with its holder\n"
    "                                   and seconds left; --json for scripts\n"
    "  vornctl status                   one line: running since, pool, in use, last save\n"
    "  vornctl metrics                  the server's metrics, in the Prometheus text format\n"
    "  vornctl release TOKENID          end every lease of one token identifier at once\n"
    "  vornctl set pool N               the number of tokens to lend, 0 to 1000000\n"
    "  vornctl set date YYYY-MM-DD      the date carried into every grant\n"
    "                                   (1970-01-01 means no date)\n"
    "  vornctl set app-version TEXT     only clients of exactly this application version\n"
    "                                   get tokens; '' accepts every version\n"
    "  vornctl set port N               the TCP port, from the server's next start\n"
    "  vornctl set address A            the IPv4 address to listen on, from the next start;\n"
    "                                   '' listens on every interface\n"
    "  vornctl set metrics-listen A:P   serve the metrics over HTTP at address A, port P,\n"
    "                                   from the next start; '' turns it off\n"
    "  vornctl set admin-web A:P        serve the web administration over HTTPS at address\n"
    "                                   A, port P, from the next start; '' turns it off\n"
    "  vornctl set admin-web-cert FILE  its certificate and key (PEM files, absolute\n"
    "  vornctl set admin-web-key FILE   paths); '' for a certificate the server makes\n"
    "  vornctl set store etcd URLS --pool NAME [--ca FILE] [--cert FILE --key FILE]\n"
    "          [--user NAME --password-file FILE | --password-stdin]\n"
    "                                   serve the pool NAME shared in etcd (members\n"
    "                                   http://HOST:PORT or https://HOST:PORT, comma-\n"
    "                                   separated) with other servers, from the next\n"
    "                                   start; --ca: the members' CA, --cert/--key: a\n"
    "                                   client certificate, --user: etcd's user, its\n"
    "                                   password from a file or standard input (kept\n"
    "                                   0600, never shown) (docs/cluster.md)\n"
    "  vornctl set store local          keep the pool in this server's own state (default)\n"
    "  vornctl migrate                  with the server stopped: move its own pool into the\n"
    "                                   shared pool its settings name, or, once they name\n"
    "                                   the local store again, copy that pool back; carries\n"
    "                                   a shared pool of the earlier version into the new\n"
    "                                   layout (docs/cluster.md)\n"
    "  vornctl report [OPTIONS]         from the usage log: tokens in use, grants, refusals,\n"
    "                                   when the pool was full. --since, --until WHEN\n"
    "                                   (YYYY-MM-DD[THH:MM[:SS]], local time unless --utc;\n"
    "                                   default the last 30 days), --every hour|day,\n"
    "                                   --by login|computer|token, --csv|--json|--html FILE,\n"
    "                                   --log PATH (repeatable): the usage logs in PATH, a\n"
    "                                   file or folder, instead of this computer's own;\n"
    "                                   several are merged (servers of one shared pool)\n"
    "  vornctl policy check FILE        check a seat policy: each error on standard error\n"
    "                                   as FILE:LINE:COLUMN: message, or a summary; its\n"
    "                                   reservations against the pool in force\n"
    "                                   (docs/policy.md)\n"
    "  vornctl policy load FILE         check a seat policy, then apply it at once and keep\n"
    "                                   it; a policy with a fault changes nothing\n"
    "  vornctl policy show              the seat policy in force, with what each rule\n"
    "                                   holds now\n"
    "  vornctl uninstall                with the server stopped: delete its stored state\n"
    "                                   (the record, its settings, the journal and the\n"
    "                                   seat policy; the usage log stays)\n"
    "  vornctl admin-user add NAME --role viewer|operator|admin\n"
    "                                   an account of the web administration (Linux);\n"
    "                                   its password is asked twice, or read as one line\n"
    "                                   of standard input when that is not a terminal\n"
    "  vornctl admin-user passwd NAME   a new password for the account, asked the same way\n"
    "  vornctl admin-user role NAME ROLE\n"
    "                                   viewer: sees the pages; operator: also frees\n"
    "                                   tokens; admin: also changes settings and accounts\n"
    "  vornctl admin-user remove NAME   delete the account\n"
    "  vornctl admin-user list          every account and its role, one a line\n"
    "  vornctl protocol                 the protocol constants, as one JSON object\n"
    "  vornctl help                     this text (also --help, -h)\n"
    "  vornctl --version                the version of vornctl\n"
    "\n"
    "While a server runs on this computer, vornctl asks it through its administrator's\n"
    "channel, and a change takes effect at once (port, address, metrics-listen and\n"
    "admin-web at the next start) and is saved by the server. While none runs, vornctl\n"
    "reads and changes the stored record itself. Either way it needs administrator\n"
    "(root) rights, or the server's own user. admin-user changes the accounts file of\n"
    "the state directory either way; a running server reads it again.\n"
    "\n"
    "Exit status:\n"
    "  0  done; status: the server runs and saves its state\n"
    "  1  the operation failed or was refused (record not readable or writable, no lease\n"
    "     of that identifier, server unreachable, no usage log, a policy with errors);\n"
    "     nothing changed. status: the server runs but cannot save its state\n"
    "  2  bad usage (unknown command, missing or invalid value, an account name, role or\n"
    "     password that is not good, two passwords typed that differ); nothing was touched\n"
    "  3  status, metrics: no server runs\n";

// Ends with "nothing changed", in the same words the help uses for a refused operation. The help
// marks admin-user as a Linux-only command.
inline constexpr char adminUserLinuxOnlyText[] =
    "The web administration and its accounts are for Linux only; nothing changed.";

// Names only the help command, although the help lists --help and -h as equivalent spellings.
inline constexpr char usageHintText[] = "Run 'vornctl help' for the commands.";

// Opens with the same sentence as serverUnreachableText and then adds the reason to stop the
// server. A running server rewrites the record after each change, so an edit made beside it would
// be lost.
inline constexpr char serverRunningText[] =
    "A VORN server is running on this computer, but its administrator's channel cannot be "
    "reached; stop it first: it rewrites the record after every change and would "
    "overwrite this edit.";

// The bare form of serverRunningText, without the advice to stop the server. It states only that
// the channel cannot be reached.
inline constexpr char serverUnreachableText[] =
    "A VORN server is running on this computer, but its administrator's channel cannot be "
    "reached.";

// Unlike its neighbours, it has no closing period. Its remedy, root or the server's own user, is
// the same one the help's closing paragraph gives.
inline constexpr char channelRefusedText[] =
    "A VORN server is running on this computer, but this user may not use its "
    "administrator's channel; run vornctl as root or as the server's user";

// Lowercase and without a period, so it reads as a fragment rather than a full sentence.
inline constexpr char serverSilentText[] = "the running server did not answer";

// Says that metrics need a running server, which agrees with the help's exit status 3 for status
// and metrics when no server runs.
inline constexpr char noServerForMetricsText[] =
    "No VORN server is running on this computer; metrics come from a running server.";

// Each followed by ": " and the failing call with the system's error.
inline constexpr char saveFailedText[] = "The record cannot be written";
// A lowercase fragment that states the help's precondition for migrate: the server must be stopped
// before its pool is moved.
inline constexpr char migrateWhileRunningText[] =
    "the server of this state runs: stop it before its pool is migrated";
// The same wording as migrateWhileRunningText, with deleting the state in place of migrating the
// pool. It matches the precondition of the help's uninstall entry.
inline constexpr char uninstallWhileRunningText[] =
    "the server of this state runs: stop it before its state is deleted";
// Says that both reading and changing are given up. This agrees with exit status 1 in the help,
// where an unreadable record means nothing changed.
inline constexpr char recordUnreadableText[] =
    "The stored record cannot be read, so it is neither shown nor changed";
// The case where it cannot be decided whether a server uses this state, as distinct from knowing
// that one runs or that none does.
inline constexpr char instanceUnknownText[] =
    "Whether a VORN server runs on this state cannot be told";
// After any of the three above, when the system refused for want of rights.
inline constexpr char rightsHintText[] =
    "This needs administrator (root) rights, or the server's own user.";

// Warns that the change exists only in the running server's memory until a later save succeeds.
// This matches the help's status meaning of exit 1: the server runs but cannot save its state.
inline constexpr char serverSaveFailedText[] =
    "The running server took the change but cannot save its state; it is lost if the "
    "server stops before a save works again.";

// For changes that a running server applies immediately.
inline constexpr char byServerText[] = "Done by the running server, at once.";
// For port, address, metrics-listen and admin-web, which the help says a running server takes only
// at its next start.
inline constexpr char byServerForNextStartText[] =
    "Saved by the running server for its next start.";
// The local-store counterpart of sharedPolicyStoredText. Here the stored policy takes effect only
// when a server starts.
inline constexpr char policyStoredText[] =
    "No server is running: the stored policy was changed, and a server starts with it.";
// For a pool kept in etcd: the policy change reaches every server of the pool immediately, even
// though none runs on this machine.
inline constexpr char sharedPolicyStoredText[] =
    "No server of this machine is running: the shared pool's policy was changed in etcd, and every "
    "server of the pool judges by it at once.";
// A lowercase fragment that names no limit. The size a shared pool keeps is not stated here.
inline constexpr char sharedPolicyTooLongText[] = "the policy is longer than a shared pool keeps";
// Lists the same four parts as the help's uninstall entry. The usage log is not among them.
inline constexpr char uninstalledText[] =
    "The stored state was deleted: the record, its settings, the journal and the seat policy.";
// Reports that there was nothing to delete, so the state ends up absent either way.
inline constexpr char nothingToUninstallText[] =
    "No stored record was found; nothing of the state is left.";
// The record counterpart of policyStoredText, in the same sentence shape.
inline constexpr char inRecordText[] =
    "No server is running: the stored record was changed, and a server starts with it.";

}  // namespace vornctl

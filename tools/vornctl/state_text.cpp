#include "tools/vornctl/state_text.h"

#include <cstdio>

#include "admin/state_view.h"
#include "log/visible_text.h"
#include "output/formatter.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "state/date_text.h"

namespace vornctl {
namespace {

using nlohmann::json;

std::string portText(std::int64_t port) {
  // The server asks for a port at its next start when the stored one is out of range.
  if (port < 1 || port > 65535) return "not set";
  return std::to_string(port);
}

std::string listenAddressText(const std::string& address) {
  if (address == anyAddressText) return "all interfaces";
  if (address.empty()) return "not set";
  if (!Data::isListenAddressValid(address)) {
    return address + " (not a valid address; the server asks again)";
  }
  return address;
}

std::string textOrNone(const std::string& text) { return text.empty() ? "(none)" : text; }

// A text of the view as it is shown: visible text (log/visible_text.h). Every text of
// the view came from a client or from the server over its channel, and may hold what a
// terminal takes for a command.
std::string text(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? vorn::visibleText(found->get<std::string>())
                                                     : "";
}

std::int64_t number(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

// The member `name` of `object`, or null when it has none: a server of another version
// may leave a member out, and a const json's operator[] must never be asked for a
// member it lacks.
const json& member(const json& object, const char* name) {
  static const json none;
  const auto found = object.find(name);
  return found != object.end() ? *found : none;
}

void writeLease(std::ostream& out, const json& lease) {
  const std::string token = text(lease, "token");
  out << "Token " << (token.empty() ? "(empty identifier)" : token) << '\n';
  out << "  Login: " << textOrNone(text(lease, "login")) << '\n';
  out << "  Computer: " << textOrNone(text(lease, "computer")) << '\n';
  out << "  IP address: " << textOrNone(text(lease, "ip")) << '\n';
  out << "  Application version: " << textOrNone(text(lease, "appVersion")) << '\n';
  out << "  Issued: " << formatTime(number(lease, "issuedAt")) << '\n';
  const std::int64_t left = number(lease, "secondsLeft");
  // A stopped server's record keeps leases that ran out; a server drops them when it
  // next looks.
  out << "  Expires: " << formatTime(number(lease, "expiresAt")) << (left == 0 ? " (run out)" : "")
      << '\n';
  out << "  Seconds left: " << left << '\n';
}

// The line that tells of a damaged record: what was wrong, and where its bytes are kept
// or will be.
void writeDamage(std::ostream& out, const json& server) {
  const std::string damage = text(server, "recordDamage");
  if (damage.empty()) return;
  const std::string copy = text(server, "damagedRecordCopy");
  out << "Damaged record: " << damage << "; ";
  if (!copy.empty()) {
    out << "its bytes are kept in " << copy << '\n';
  } else {
    out << "shown as far as it reads, and the next save keeps its bytes in "
        << text(server, "record") << ".damaged-<time> before writing over it\n";
  }
}

void writeServer(std::ostream& out, const json& server) {
  if (!server.value("running", false)) {
    out << "Server: not running; this is the stored record\n";
    if (server.value("recordLoaded", false)) {
      out << "Record: " << text(server, "record") << '\n';
    } else {
      out << "Record: none yet at " << text(server, "record") << "; the defaults apply\n";
    }
    writeDamage(out, server);
    return;
  }
  out << "Server: running since " << formatTime(number(server, "since")) << ", listening on "
      << listenAddressText(text(server, "listeningAddress")) << " port "
      << number(server, "listeningPort") << '\n';
  out << "Record: " << text(server, "record") << '\n';
  writeDamage(out, server);
}

void writeSaving(std::ostream& out, const json& server) {
  if (!server.value("running", false)) return;
  if (member(server, "savingFailedSince").is_number()) {
    out << "Saving: FAILING since " << formatTime(number(server, "savingFailedSince")) << '\n';
  } else if (member(server, "lastSaved").is_number()) {
    out << "Last save: " << formatTime(number(server, "lastSaved")) << '\n';
  }
}

void writeSettings(std::ostream& out, const json& server, const json& state) {
  const std::int64_t newer = number(state, "settingsNewerVersion");
  const std::string location = text(server, "settingsRecord");
  if (newer != 0) {
    out << "Settings: " << location << " is of a newer format (version " << newer
        << "), which this vornctl does not read\n";
    return;
  }
  const json& settings = member(state, "settings");
  if (!settings.is_object() || settings.empty()) return;
  out << "Settings: " << location << '\n';
  for (const auto& [name, value] : settings.items()) {
    out << "  " << vorn::visibleText(name) << ": "
        << vorn::visibleText(value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
  }
}

}  // namespace

json recordView(const Data& data, const vorn::LeaseList& leases) {
  const platform::RecordStore& store = data.store();
  json server = {{"running", false},
                 {"recordLoaded", data.recordLoaded()},
                 {"record", store.location(data.storeName, platform::RecordKind::state)},
                 {"settingsRecord", store.location(data.storeName, platform::RecordKind::settings)}};
  if (!data.recordDamage().empty()) server["recordDamage"] = data.recordDamage();
  const vorn::journal::Replay& replay = data.journalReplay();
  // Shown while the journal holds changes (a server stopped without its last record)
  // or could not be read to its end.
  const bool cleanlyEmpty = replay.applied == 0 && (replay.end == vorn::journal::End::complete ||
                                                    replay.end == vorn::journal::End::empty);
  if (!cleanlyEmpty) {
    server["journal"] = store.location(data.storeName, platform::RecordKind::journal) + ", " +
                        std::to_string(replay.applied) + " changes after the record (" +
                        vorn::journal::describe(replay.end) + ")";
  }
  return {{"server", server}, {"state", vorn::stateView(data, leases, platform::currentTime())}};
}

void writeStateText(std::ostream& out, const json& view) {
  const json& server = member(view, "server");
  const json& state = member(view, "state");
  writeServer(out, server);
  out << "Port: " << portText(number(state, "port")) << '\n';
  out << "Listening address: " << listenAddressText(text(state, "address")) << '\n';
  out << "Pool size: " << number(state, "pool") << '\n';
  const std::int64_t date = number(state, "dateValue");
  out << "Date value: " << (date == 0 ? "not set" : vorn::formatDate(date)) << '\n';
  const std::string version = text(state, "requiredAppVersion");
  out << "Required application version: " << (version.empty() ? "any" : version) << '\n';
  if (server.contains("journal")) out << "Journal: " << text(server, "journal") << '\n';
  writeSaving(out, server);
  out << "Leases: " << number(state, "inUse") << '\n';
  for (const json& lease : member(state, "leases")) writeLease(out, lease);
  writeSettings(out, server, state);
}

namespace {

// What a server of a shared pool adds: whether etcd answers, and its clock against etcd's.
std::string sharedPoolText(const json& shared) {
  std::string text = ", shared pool " + vorn::visibleText(member(shared, "name").is_string()
                                                        ? member(shared, "name").get<std::string>()
                                                        : std::string());
  if (member(shared, "staleSince").is_number()) {
    text += ", ETCD NOT ANSWERING since " + formatTime(number(shared, "staleSince"));
  }
  const long long skew = number(shared, "clockSkewSeconds");
  const std::string offset = std::to_string(skew < 0 ? -skew : skew) + " s " +
                             (skew < 0 ? "behind" : "ahead of") + " etcd's";
  if (member(shared, "clockTrusted").is_boolean() && !member(shared, "clockTrusted").get<bool>()) {
    text += ", CLOCK " + offset + " (more than " + std::to_string(number(shared, "clockToleranceSeconds")) +
            " s): serving no change";
  } else {
    text += ", clock " + offset;
  }
  return text;
}

}  // namespace

std::string statusLine(const json& status) {
  std::string line = "running since " + formatTime(number(status, "since")) + ", pool " +
                     std::to_string(number(status, "pool")) + ", " +
                     std::to_string(number(status, "inUse")) + " in use, ";
  if (member(status, "savingFailedSince").is_number()) {
    line += "SAVES FAILING since " + formatTime(number(status, "savingFailedSince"));
  } else if (member(status, "lastSaved").is_number()) {
    line += "last save " + formatTime(number(status, "lastSaved"));
  } else {
    line += "nothing saved yet";
  }
  if (member(status, "sharedPool").is_object()) line += sharedPoolText(member(status, "sharedPool"));
  return line;
}

}  // namespace vornctl

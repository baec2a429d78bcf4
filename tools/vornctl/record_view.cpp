/*
 * Builds the text that vornctl show prints. writeRecordView lists the record's location, then the
 * network and pool values, the journal when it is not cleanly empty, each lease, and finally the
 * settings record. Client texts pass through displayable() so that control bytes appear as \xNN
 * escapes. All leases are judged against a single clock reading.
 */
#include "tools/vornctl/record_view.h"

#include <cstdio>

#include "output/formatter.h"
#include "platform/clock.h"
#include "platform/record_store.h"
#include "state/data.h"
#include "tools/vornctl/date_text.h"

namespace vornctl {
namespace {

std::string portText(std::int32_t port) {
  // The server asks for a port at its next start when the stored one is out of range.
  if (port < 1 || port > 65535) return "not set";
  return std::to_string(port);
}

std::string listenAddressText(const std::string& address) {
  // The any-address marker is checked before emptiness and validity, so it is never reported as
  // invalid.
  if (address == anyAddressText) return "all interfaces";
  if (address.empty()) return "not set";
  // An invalid stored address is still shown, escaped, with a note rather than being hidden.
  if (!Data::isListenAddressValid(address)) {
    return displayable(address) + " (not a valid address; the server asks again)";
  }
  return address;
}

// An empty client text reads as (none), so a blank field stays visible.
std::string textOrNone(const std::string& text) {
  return text.empty() ? "(none)" : displayable(text);
}

void writeLease(std::ostream& out, const vorn::TokenLease& lease, std::int64_t now) {
  out << "Token " << (lease.tokenId.empty() ? "(empty identifier)" : displayable(lease.tokenId))
      << '\n';
  out << "  Login: " << textOrNone(lease.login) << '\n';
  out << "  Computer: " << textOrNone(lease.computer) << '\n';
  out << "  IP address: " << textOrNone(lease.ip) << '\n';
  out << "  Application version: " << textOrNone(lease.appVersion) << '\n';
  out << "  Issued: " << formatTime(lease.issuedAt) << '\n';
  // The server drops run-out leases only when it next handles a request.
  out << "  Expires: " << formatTime(lease.expiresAt)
      << (lease.isExpiredAt(now) ? " (run out)" : "") << '\n';
}

}  // namespace

// E.g. a newline (0x0A) becomes \x0A and DEL becomes \x7F, while bytes from 0x80 up pass
// unchanged, so UTF-8 text stays readable.
std::string displayable(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // A backslash, an x and two hex digits plus the terminating null fill the five bytes
      // exactly.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      result += escaped;
    } else {
      result += c;
    }
  }
  return result;
}

namespace {

// The settings record, when there is one: each setting on a line of its own.
void writeSettings(std::ostream& out, const Data& data) {
  const vorn::SettingsRecord& settings = data.settings;
  const std::string location = data.store().location(data.storeName, platform::RecordKind::settings);
  // A settings record of a newer format is named, but none of its values are printed.
  if (settings.newerVersion() != 0) {
    out << "Settings: " << location << " is of a newer format (version "
        << settings.newerVersion() << "), which this vornctl does not read\n";
    return;
  }
  // When the record holds no settings, nothing at all is printed for it.
  if (settings.values().empty()) return;
  out << "Settings: " << location << '\n';
  for (const auto& [name, value] : settings.values()) {
    out << "  " << name << ": " << displayable(value) << '\n';
  }
}

}  // namespace

void writeRecordView(std::ostream& out, const Data& data, const vorn::LeaseList& leases) {
  const std::string location = data.store().location(data.storeName, platform::RecordKind::state);
  if (data.recordLoaded()) {
    out << "Record: " << location << '\n';
  } else {
    out << "Record: none yet at " << location << "; the defaults apply\n";
  }
  out << "Port: " << portText(data.port) << '\n';
  out << "Listening address: " << listenAddressText(data.listenAddress) << '\n';
  out << "Pool size: " << data.tokenCount << '\n';
  // A date value of 0 means none is stored.
  out << "Date value: " << (data.dateValue == 0 ? "not set" : formatDate(data.dateValue)) << '\n';
  out << "Required application version: "
      << (data.requiredAppVersion.empty() ? "any" : displayable(data.requiredAppVersion)) << '\n';
  const vorn::journal::Replay& replay = data.journalReplay();
  // Shown while the journal holds changes (a server runs, or stopped without its last
  // record) or could not be read to its end.
  const bool cleanlyEmpty = replay.applied == 0 && (replay.end == vorn::journal::End::complete ||
                                                    replay.end == vorn::journal::End::empty);
  // E.g. no applied changes with a complete or empty end hide the line, while one applied change,
  // or a journal that ended any other way, shows it.
  if (!cleanlyEmpty) {
    out << "Journal: " << data.store().location(data.storeName, platform::RecordKind::journal)
        << ", " << replay.applied << " changes after the record ("
        << vorn::journal::describe(replay.end) << ")\n";
  }
  out << "Leases: " << leases.size() << '\n';
  // A single clock reading serves every lease, so each run-out mark refers to the same moment.
  const std::int64_t now = platform::currentTime();
  for (const vorn::TokenLease& lease : leases) writeLease(out, lease, now);
  writeSettings(out, data);
}

}  // namespace vornctl

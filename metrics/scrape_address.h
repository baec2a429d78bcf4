// The address of the metrics scrape listener as the operator gives it: a dotted IPv4
// address, a colon and a port, "127.0.0.1:9464". Pure; thread-safe.
#pragma once

#include <string>

namespace vorn {

// Whether `text` is ADDRESS:PORT: four decimal numbers 0..255 joined by dots, then a
// port 1..65535; no blanks, signs or leading zeros. Nothing else (a host name, an IPv6
// address, a port alone, two listeners) is taken.
bool isScrapeAddressValid(const std::string& text);

}  // namespace vorn

#include "tools/client/command_line_quoting.h"

namespace vorn::client {
namespace {

bool needsQuotes(const std::wstring& argument) {
  return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

void appendQuoted(const std::wstring& argument, std::wstring& line) {
  if (!needsQuotes(argument)) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote: there each one is
    // doubled, and the quote itself escaped. Elsewhere they stand for themselves.
    if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += c;
    backslashes = 0;
  }
  // The closing quote follows: the backslashes before it are doubled, so that it ends
  // the argument instead of being taken as part of it.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

}  // namespace

std::wstring quotedCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += L' ';
    appendQuoted(arguments[i], line);
  }
  return line;
}

}  // namespace vorn::client

// The command lines made for Windows, against what its C runtime and CommandLineToArgvW
// read back from them (the rules of "Parsing C command-line arguments"). The Wine check
// (packaging/windows/wine-programs.sh) runs such arguments through vorn-client.exe exec
// and a real Windows program.
#include "tools/client/command_line_quoting.h"

#include <gtest/gtest.h>

namespace vorn::client {
namespace {

TEST(CommandLineQuotingTest, EveryArgumentReadsBackAsGiven) {
  const struct {
    const char* name;
    std::vector<std::wstring> arguments;
    std::wstring line;
  } cases[] = {
      {"plain words stay bare", {L"prog", L"plain", L"-x"}, L"prog plain -x"},
      {"a blank is quoted", {L"prog", L"two words"}, L"prog \"two words\""},
      {"a tab is quoted", {L"prog", L"a\tb"}, L"prog \"a\tb\""},
      {"an empty argument stays one", {L"prog", L"", L"x"}, L"prog \"\" x"},
      {"quotes are escaped", {L"prog", L"say \"hi\""}, L"prog \"say \\\"hi\\\"\""},
      {"a lone quote", {L"prog", L"\""}, L"prog \"\\\"\""},
      {"backslashes alone stand for themselves", {L"prog", L"\\\\server\\share\\"},
       L"prog \\\\server\\share\\"},
      {"backslashes before a quote are doubled", {L"prog", L"a\\\\\"b"},
       L"prog \"a\\\\\\\\\\\"b\""},
      {"backslashes before the closing quote are doubled", {L"prog", L"dir with blank\\"},
       L"prog \"dir with blank\\\\\""},
      {"backslashes inside a quoted argument stay single", {L"prog", L"C:\\a b\\c"},
       L"prog \"C:\\a b\\c\""},
      {"a program name with a blank", {L"C:\\Program Files\\app.exe", L"x"},
       L"\"C:\\Program Files\\app.exe\" x"},
      {"cmd's own characters are not quoted", {L"cmd", L"/c", L"exit", L"7&echo"},
       L"cmd /c exit 7&echo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedCommandLine(c.arguments), c.line) << c.name;
  }
}

}  // namespace
}  // namespace vorn::client

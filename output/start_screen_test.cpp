/*
 * Checks the full captured console output of both screens against the server lines that serverInfo
 * builds for the fixture's data.
 */
#include "output/start_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "output/formatter.h"
#include "state/data.h"
#include "tests/support/fault_store.h"

namespace {

class StartScreenTest : public ::testing::Test {
 protected:
  // The listen address "any" must equal anyAddressText. Otherwise the first test's expected
  // "localhost" would not appear.
  StartScreenTest() : data("VORN Token Server", "", store) {
    data.tokenCount = 25;
    data.startTime = 1650000000;
    data.port = 8080;
    data.listenAddress = "any";
  }

  // The start time goes through formatTime, so the expectation holds in any zone. The empty line
  // after the title comes from its own newline plus endl.
  std::string serverInfo() const {
    return "VORNTOKENSERVER - ORBIS STUDIO\n\n"
           "\nFloating Token Server\n"
           " Version: VORN_v1.0.0\n"
           " Started at: " + formatTime(1650000000) + "\n"
           "\nManaged Software\n"
           " Name: Orbis Studio\n"
           " Token type: Floating\n"
           " Token count: 25\n";
  }

  FaultStore store;  // before data, which loads from it
  Data data;
};

TEST_F(StartScreenTest, ServerStatusOnAllInterfacesShowsLocalhost) {
  testing::internal::CaptureStdout();
  showServerStatus(data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            serverInfo() +
                " Status page: http://localhost:8080\n"
                "\n"
                "VORN floating licensing\n");
}

// This test searches only for the tail, because the server lines are already checked by the test
// above.
TEST_F(StartScreenTest, ServerStatusShowsTheListeningAddress) {
  data.listenAddress = "192.168.1.20";
  data.port = 443;
  testing::internal::CaptureStdout();
  showServerStatus(data);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n Status page: http://192.168.1.20:443\n\nVORN floating licensing\n"),
            std::string::npos);
}

TEST_F(StartScreenTest, StartScreenEndsWithTheWarning) {
  testing::internal::CaptureStdout();
  showStartScreen(data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            serverInfo() +
                " Status page: http://localhost:8080\n"
                "\n"
                "VORN floating licensing\n"
                "\n"
                " --> DO NOT CLOSE THIS WINDOWS TO KEEP SERVER ALIVE <--\n"
                "\n");
}

}  // namespace

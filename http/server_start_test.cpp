/*
 * Tests startServer against real sockets on the local machine. It starts on loopback with a port
 * the system picks, and the server must be running, report its address and leave SIGPIPE ignored.
 * The all-interfaces text must give an empty listening address. A port already held by a listener
 * of the test must give no server and three console lines: the failure, dlib's reason naming the
 * port, and the hint, in that order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/server_start.h"
#include "state/data.h"
#include "tests/support/test_state.h"

namespace {

class ServerStartTest : public ::testing::Test {
 protected:
  std::unique_ptr<vorn::web_server> start() { return vorn::startServer(state.data, state.table()); }

  TestState state{"Server Start Test", "test"};
  Data* const data = &state.data;
};

TEST_F(ServerStartTest, StartsOnTheConfiguredAddressAndIgnoresBrokenPipes) {
  data->port = 0;  // the system picks a free port
  data->listenAddress = "127.0.0.1";
  const std::unique_ptr<vorn::web_server> server = start();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->is_running());
  EXPECT_EQ(server->get_listening_ip(), "127.0.0.1");

  // SIGPIPE's default action ends the process, and a reply written to a closed connection would
  // raise it; after the start it must be ignored.
  struct sigaction pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe), 0);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);
}

TEST_F(ServerStartTest, AnyAddressListensOnAllInterfaces) {
  data->port = 0;
  data->listenAddress = anyAddressText;
  const std::unique_ptr<vorn::web_server> server = start();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->get_listening_ip(), "");
}

TEST_F(ServerStartTest, PortInUseIsReportedAndGivesNoServer) {
  // A listener of our own holds a port the system picked.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening and not only bound, so the server's own bind of this port fails as in use.
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // The port the system gave the holder, read back through getsockname.
  data->port = ntohs(address.sin_port);
  data->listenAddress = "127.0.0.1";
  testing::internal::CaptureStdout();
  const std::unique_ptr<vorn::web_server> server = start();
  const std::string console = testing::internal::GetCapturedStdout();
  ::close(holder);

  EXPECT_EQ(server, nullptr);
  const std::size_t first = console.find(startFailedText);
  const std::size_t reason = console.find(std::to_string(data->port) + " already in use");
  const std::size_t tail = console.find(startFailedTailText);
  ASSERT_NE(first, std::string::npos) << console;
  ASSERT_NE(reason, std::string::npos) << console;
  ASSERT_NE(tail, std::string::npos) << console;
  // The reason must sit between the failure line and the hint.
  EXPECT_LT(first, reason);
  EXPECT_LT(reason, tail);
}

}  // namespace

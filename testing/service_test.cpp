// SPDX-License-Identifier: MIT
// The port FreePort returns: nobody else's probe gets it while this process
// lives, and the service it is meant for can still listen there.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts::testing {
namespace {

// Binds a new socket to 127.0.0.1:port, with or without SO_REUSEADDR, and
// listens when asked: 0, or the errno of the step that failed.
int bindLoopback(int port, bool reuse, bool listen, types::UniqueFd& fd) {
  fd = types::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (reuse && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  if (listen && ::listen(fd.get(), 8) != 0) return errno;
  return 0;
}

TEST(FreePortTest, StaysReservedYetTheServiceListensThere) {
  const int port = FreePort();
  EXPECT_GE(port, 20000);
  EXPECT_LT(port, 32768);
  // Another test's probe (a bind without SO_REUSEADDR, as FreePort's own)
  // fails while this process holds the port.
  types::UniqueFd probe;
  EXPECT_EQ(bindLoopback(port, false, false, probe), EADDRINUSE);
  // The service listens with SO_REUSEADDR, as the tts binary does.
  types::UniqueFd service;
  ASSERT_EQ(bindLoopback(port, true, true, service), 0);
  EXPECT_TRUE(ConnectLoopback(port).get() >= 0);
  // Once it listens, nobody else can, with SO_REUSEADDR or without.
  types::UniqueFd second;
  EXPECT_EQ(bindLoopback(port, true, true, second), EADDRINUSE);
  EXPECT_NE(FreePort(), port);
}

}  // namespace
}  // namespace tts::testing

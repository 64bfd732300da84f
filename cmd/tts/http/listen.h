// SPDX-License-Identifier: MIT
// Opening the server's listening socket from a "host:port" address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

using types::UniqueFd;

// A listening TCP socket, non-blocking and close-on-exec.
struct ListenSocket {
  UniqueFd fd;
  int family = 0;      // AF_INET or AF_INET6
  uint16_t port = 0;   // the bound port (the system's choice for port 0)
  std::string shown;   // as error texts show it: "127.0.0.1:8080", "[::1]:80", ":80"
};

// Splits "host:port"; an IPv6 host must be in brackets ("[::1]:8080").
// Errors read "address ::1:8080: too many colons in address".
tl::expected<std::pair<std::string, std::string>, types::Error> splitHostPort(std::string_view address);

// Listens on address ("host:port"). An empty host listens on every
// interface (IPv6 and IPv4 where the system has both), a host name is
// resolved (its first IPv4 address is preferred), port 0 lets the system
// choose. Sets SO_REUSEADDR. The error texts name the failing step:
// "listen tcp 127.0.0.1:80: bind: permission denied",
// "listen tcp: address ::1:80: too many colons in address".
tl::expected<ListenSocket, types::Error> listenTcp(std::string_view address);

}  // namespace tts

// SPDX-License-Identifier: MIT
#include "cmd/tts/http/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/types/types.h"

namespace tts {

namespace {

// Turns a "host:port" text into a bound, listening socket. listenTcp splits the text, checks the
// port, resolves the host into a sockaddr_storage, then runs socket, setsockopt, bind and listen
// in that order, returning at the first failure with the step named in the error. The helpers
// report only the address problem, and listenTcp puts its own prefix in front.
types::Error addressError(std::string_view address, std::string_view why) {
  return types::Error(fmt::format("address {}: {}", address, why));
}

// A port text as "%d" writes it: an optional sign and decimal digits.
tl::expected<uint16_t, types::Error> parsePort(const std::string& port) {
  // An empty text skips every check and yields 0, so "host:" asks the system for a port. "+80"
  // gives 80 and "-0" gives 0, while "-1" and a lone sign are refused.
  size_t i = 0;
  bool negative = false;
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) negative = port[i++] == '-';
  if (i == port.size() && !port.empty()) return tl::make_unexpected(addressError(port, "invalid port"));
  uint32_t n = 0;
  for (; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') return tl::make_unexpected(addressError(port, "unknown port"));
    n = n * 10 + static_cast<uint32_t>(port[i] - '0');
    // Checked after each digit, so n is at most 65535 before it is multiplied and cannot overflow.
    // For "65536", n goes from 6553 to 65536 and is refused.
    if (n > 0xFFFF) return tl::make_unexpected(addressError(port, "invalid port"));
  }
  if (negative && n != 0) return tl::make_unexpected(addressError(port, "invalid port"));
  return static_cast<uint16_t>(n);
}

// The address as error texts show it: "127.0.0.1:80", "[::1]:80", ":80".
std::string showAddress(const sockaddr_storage& addr, bool wildcard, uint16_t port) {
  if (wildcard) return fmt::format(":{}", port);
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, port);
}

}  // namespace

tl::expected<std::pair<std::string, std::string>, types::Error> splitHostPort(std::string_view address) {
  // The last colon separates the port. In "[::1]:80" it is at index 5, right after the bracket at
  // 4; the bracketed branch requires exactly that.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return tl::make_unexpected(addressError(address, "missing port in address"));
  std::string_view host;
  size_t open_from = 0, close_from = 0;  // where "[" and "]" may no longer occur
  if (!address.empty() && address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return tl::make_unexpected(addressError(address, "missing ']' in address"));
    if (end + 1 == address.size()) return tl::make_unexpected(addressError(address, "missing port in address"));
    if (end + 1 != colon) {
      // "[::1]:80:90" comes here, as its last colon is at 8 but index 5 is a colon too;
      // "[::1]80:90" has no colon after the bracket and lacks a port instead.
      if (address[end + 1] == ':') return tl::make_unexpected(addressError(address, "too many colons in address"));
      return tl::make_unexpected(addressError(address, "missing port in address"));
    }
    host = address.substr(1, end - 1);
    // Step past the one legitimate pair: for "[::1]:80" the search for "[" starts at 1 and the one
    // for "]" at 5. Without brackets both start at 0, so either character is an error.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    // "::1:80" splits at index 3 and leaves the host "::1", which is ambiguous without brackets.
    if (host.find(':') != std::string_view::npos) {
      return tl::make_unexpected(addressError(address, "too many colons in address"));
    }
  }
  if (address.find('[', open_from) != std::string_view::npos) {
    return tl::make_unexpected(addressError(address, "unexpected '[' in address"));
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return tl::make_unexpected(addressError(address, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

tl::expected<ListenSocket, types::Error> listenTcp(std::string_view address) {
  auto fail = [](std::string text) { return tl::make_unexpected(types::Error(std::move(text))); };
  auto split = splitHostPort(address);
  if (!split) return fail("listen tcp: " + split.error().text);
  const auto& [host, port_text] = *split;
  auto port = parsePort(port_text);
  if (!port) return fail("listen tcp: " + port.error().text);

  // Resolve the host: every interface, a literal, or a name.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  const bool wildcard = host.empty();
  if (wildcard) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    addr_len = sizeof in6;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the results carry no port; it is filled in below, once the family
    // is known.
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      // EAI_SYSTEM means that the real cause is in errno; other codes have their own texts.
      const std::string why = rc == EAI_SYSTEM ? types::SystemErrorText(errno) : ::gai_strerror(rc);
      return fail(fmt::format("listen tcp: lookup {}: {}", host, why));
    }
    // Without an IPv4 result the first entry stays picked.
    const addrinfo* pick = found;
    for (const addrinfo* a = found; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
    // The entry belongs to the list, so it is copied before the list is freed.
    std::memcpy(&addr, pick->ai_addr, pick->ai_addrlen);
    addr_len = pick->ai_addrlen;
    ::freeaddrinfo(found);
  }
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(*port);
  }

  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Only the wildcard may change family; a given IPv6 address fails instead.
  if (fd.get() < 0 && wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 here: every IPv4 interface.
    addr = {};
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(*port);
    addr_len = sizeof in;
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  // Made after the fallback, with the requested port, for the errors below. The port really bound
  // is known only after bind, so the result gets a text of its own.
  const std::string shown = showAddress(addr, wildcard, *port);
  if (fd.get() < 0) return fail(fmt::format("listen tcp {}: socket: {}", shown, types::SystemErrorText(errno)));

  // Both options act on bind, so they are set before it.
  const int one = 1, zero = 0;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(fmt::format("listen tcp {}: setsockopt: {}", shown, types::SystemErrorText(errno)));
  }
  if (wildcard && addr.ss_family == AF_INET6) {
    // Serve IPv4 clients on the same socket.
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return fail(fmt::format("listen tcp {}: bind: {}", shown, types::SystemErrorText(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(fmt::format("listen tcp {}: listen: {}", shown, types::SystemErrorText(errno)));
  }

  // Asks the kernel for the bound address, since a request for port 0 leaves the chosen number
  // only there.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  ListenSocket socket;
  socket.family = bound.ss_family;
  socket.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                  : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  socket.fd = std::move(fd);
  socket.shown = showAddress(addr, wildcard, socket.port);
  return socket;
}

}  // namespace tts

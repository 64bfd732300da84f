// SPDX-License-Identifier: MIT
// Which web pages may make the service work: a request that a browser sends
// for a page carries the page's origin in "Origin"; one from another site
// is refused before anything is done for it. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tts {

// origin ("scheme://host[:port]", as browsers send it in "Origin") in one
// form for comparing: scheme and host in lower case, the port always given
// ("http://example.com" is "http://example.com:80"; "https" defaults to
// 443). nullopt when it is no such origin: "null", a path, user info, an
// empty host or a bad port.
std::optional<std::string> canonicalOrigin(std::string_view origin);

// Why a request with the "Origin" field origin (each of them, when it came
// more than once) may not be served; nullopt when it may: when it is the
// origin the request addressed ("http://" and its "Host" field host) or
// one of allowed (in canonical form). A request without "Origin" (curl, a
// server, a monitoring agent) is always served: pass no origins.
std::optional<std::string> foreignOrigin(const std::vector<std::string_view>& origins, std::string_view host,
                                         const std::vector<std::string>& allowed);

// The counter "tts_foreign_origin_refusals_total" in Prometheus' text
// format, ending with a line feed.
std::string ForeignOriginMetricsText(uint64_t refused);

// The metrics line of the requests refused (401) for want of a valid API
// key.
std::string UnauthorizedMetricsText(uint64_t refused);

}  // namespace tts

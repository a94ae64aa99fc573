// The proxy a connection to the service goes through: the one libcurl picks for the same URL
// from the environment, so that the realtime link follows the service's HTTP requests. The
// rules are libcurl's (7.88): "<scheme>_proxy" (lower case only for http, either case for
// the others), then "all_proxy"/"ALL_PROXY"; "no_proxy"/"NO_PROXY" names the hosts that go
// direct; an empty variable counts as unset.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::support {

// Reads one environment variable; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
[[nodiscard]] std::optional<std::string> process_environment(std::string_view name);

struct ProxyServer {
  std::string scheme;  // lower case: "http", "https", "socks4", "socks4a", "socks5" or "socks5h"
  std::string host;    // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::optional<std::string> user;  // percent-decoded
  std::optional<std::string> password;
  friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

// A proxy setting libcurl would refuse too: the connection is not made at all rather than
// made past the proxy.
struct ProxyProblem {
  std::string scheme;  // as written, lower case; empty when the setting does not read
  friend bool operator==(const ProxyProblem&, const ProxyProblem&) = default;
};

// Reads a proxy setting as libcurl does: "[scheme://][user[:password]@]host[:port][/…]",
// http when no scheme is written, port 1080 (443 for https) when none is.
[[nodiscard]] std::expected<ProxyServer, ProxyProblem> parse_proxy(std::string_view text);

// True when `no_proxy` names `host` (a name, an IPv4 address or an IPv6 address with or
// without brackets): "*" alone names every host; names match whole or as a domain tail,
// without case and ignoring a leading and a trailing dot; addresses match exactly or by
// "/bits".
[[nodiscard]] bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The proxy for a URL of `scheme` ("http", "https") to `host`; none when the connection goes
// direct.
[[nodiscard]] std::expected<std::optional<ProxyServer>, ProxyProblem> proxy_for(std::string_view scheme,
                                                                                std::string_view host,
                                                                                const EnvironmentLookup& environment);

}  // namespace brisel::support

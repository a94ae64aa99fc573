/*
 * Decides from environment variables whether a connection uses a proxy, and which one. proxy_for
 * first asks no_proxy_matches whether the host is exempt, then picks the first non-empty setting
 * and hands it to parse_proxy. The result has three outcomes that callers must keep apart: a
 * proxy, no proxy, or a setting that could not be used. The environment is reached through a
 * passed-in lookup, so nothing here holds state.
 */
#include "support/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "support/url.hpp"

namespace brisel::support {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// The first `bits` bits of two addresses of `family` are the same; 0 bits compares them whole.
bool same_prefix(int family, const std::string& address, const std::string& pattern, unsigned bits) {
  std::array<unsigned char, 16> a{};
  std::array<unsigned char, 16> b{};
  const unsigned width = family == AF_INET ? 32 : 128;
  if (bits == 0) bits = width;
  // Also keeps the byte indexes below inside the 16-byte arrays.
  if (bits > width) return false;
  // An address of the other family, or a host name, does not parse here and so counts as no match.
  if (inet_pton(family, address.c_str(), a.data()) != 1 || inet_pton(family, pattern.c_str(), b.data()) != 1)
    return false;
  const unsigned whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  // For /20, whole is 2 and rest is 4: two bytes must be equal, then the mask 0xF0 compares the
  // upper half of the third. When bits equals the full width, rest is 0 and the return below
  // avoids reading past the address.
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::optional<std::string> first_set(const EnvironmentLookup& environment, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    auto value = environment(name);
    // An empty value does not end the search, so an empty no_proxy still lets NO_PROXY apply.
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. The result is copied
  // below because later changes to the environment may invalidate the pointer.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<ProxyServer, ProxyProblem> parse_proxy(std::string_view text) {
  ProxyServer proxy;
  proxy.scheme = "http";
  if (const auto mark = text.find("://"); mark != std::string_view::npos) {
    proxy.scheme = lower(text.substr(0, mark));
    text.remove_prefix(mark + 3);
  }
  static constexpr std::array<std::string_view, 6> kKnown{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  // The problem carries the scheme here, whereas the later failures return an empty one; callers
  // can thus tell an unsupported scheme from unreadable text.
  if (std::ranges::find(kKnown, proxy.scheme) == kKnown.end()) return std::unexpected(ProxyProblem{proxy.scheme});
  const ProxyProblem unreadable{};

  auto authority = text.substr(0, text.find_first_of("/?#"));
  // The last '@' ends the credentials, so a password may contain one: "u:p@ss@h:1" gives user "u",
  // password "p@ss" and host "h". Splitting comes before percent-decoding, so an encoded colon in
  // the user name does not separate anything.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    proxy.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = percent_decode(userinfo.substr(colon + 1));
  }

  std::string_view port_text;
  // Brackets shield the colons of an IPv6 literal: "[::1]:8080" gives host "::1" and port 8080.
  // Only a port may follow the closing bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(unreadable);
    proxy.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected(unreadable);
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    proxy.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (proxy.host.empty()) return std::unexpected(unreadable);

  proxy.port = proxy.scheme == "https" ? 443 : 1080;
  // An empty port, as in "host:", keeps the default.
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing characters such as "80x"; a number too large for unsigned is
    // already an error from from_chars.
    if (error != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return std::unexpected(unreadable);
    proxy.port = static_cast<std::uint16_t>(value);
  }
  return proxy;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  if (host.empty() || no_proxy.empty()) return false;
  // Only a value that is exactly "*" has this meaning; inside a list it is an ordinary token.
  if (no_proxy == "*") return true;

  // 0 means a host name. Otherwise it is the address family, and the list entries are compared as
  // addresses instead of text.
  int family = 0;
  std::string name;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = std::string(host.substr(1, close - 1));
    family = AF_INET6;
  } else {
    name = std::string(host);
    std::array<unsigned char, 16> probe{};
    if (inet_pton(AF_INET, name.c_str(), probe.data()) == 1) {
      family = AF_INET;
    } else if (inet_pton(AF_INET6, name.c_str(), probe.data()) == 1) {
      family = AF_INET6;
    } else if (name.ends_with('.')) {
      name.pop_back();
    }
  }

  std::size_t i = 0;
  const auto separator = [](char c) { return c == ',' || is_blank_byte(c); };
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && separator(no_proxy[i])) ++i;
    const std::size_t start = i;
    while (i < no_proxy.size() && !separator(no_proxy[i])) ++i;
    std::string_view token = no_proxy.substr(start, i - start);
    // Separators at the end of the list leave an empty token, and the outer loop then stops.
    if (token.empty()) continue;
    if (family == 0) {
      if (token.ends_with('.')) token.remove_suffix(1);
      if (token.starts_with('.')) token.remove_prefix(1);
      if (token.size() == name.size()) {
        if (equal_ignoring_case(token, name)) return true;
      } else if (token.size() < name.size()) {
        const auto tail = std::string_view(name).substr(name.size() - token.size());
        if (name[name.size() - token.size() - 1] == '.' && equal_ignoring_case(token, tail)) return true;
      }
    } else {
      std::string pattern(token);
      unsigned bits = 0;
      if (const auto slash = pattern.find('/'); slash != std::string::npos) {
        // A suffix without digits gives 0 and so a whole-address comparison; a negative one
        // becomes a huge unsigned value that same_prefix refuses.
        bits = static_cast<unsigned>(std::atoi(pattern.c_str() + slash + 1));
        pattern.resize(slash);
      }
      if (same_prefix(family, name, pattern, bits)) return true;
    }
  }
  return false;
}

std::expected<std::optional<ProxyServer>, ProxyProblem> proxy_for(std::string_view scheme, std::string_view host,
                                                                  const EnvironmentLookup& environment) {
  const auto no_proxy = first_set(environment, {"no_proxy", "NO_PROXY"});
  // Exemption is settled before any proxy setting is parsed, so an unusable setting does not fail
  // hosts that go direct.
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return std::optional<ProxyServer>{};

  const std::string scheme_lower = lower(scheme);
  const std::string own = scheme_lower + "_proxy";
  std::string upper = own;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // HTTP_PROXY is never read: a CGI program gets the request's "Proxy:" header under that name.
  auto setting = scheme_lower == "http" ? first_set(environment, {own}) : first_set(environment, {own, upper});
  // The general variables are consulted only when the scheme has no setting of its own. For
  // "https" the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY.
  if (!setting) setting = first_set(environment, {"all_proxy", "ALL_PROXY"});
  if (!setting) return std::optional<ProxyServer>{};
  auto proxy = parse_proxy(*setting);
  // A setting that does not parse is passed on as an error, not turned into a direct connection.
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<ProxyServer>(std::move(*proxy));
}

}  // namespace brisel::support

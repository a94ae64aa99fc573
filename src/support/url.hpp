// URL reading for policy decisions, form-urlencoded queries and percent-encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::support {

// An absolute URL read the way a browser reads it (the WHATWG URL Standard), without
// changing what the web view wrote: only the scheme and the host of web URLs are
// lower-cased, a port equal to the scheme's default is dropped and dot segments of web
// paths are resolved. Percent-escapes stay exactly as written, and characters a browser
// leaves unescaped ("[", "]", "|", "{", "}", "^", "`", …) are accepted. Comparisons on the
// parts are exact byte comparisons.
struct ParsedUrl {
  std::string text;                   // the URL exactly as it was given, for handing on
  std::string scheme;                 // lower case, never empty
  std::optional<std::string> host;    // absent without an authority; IPv6 keeps its brackets
  std::optional<std::uint16_t> port;  // an explicit port other than the scheme's default
  std::string user;                   // empty when none
  std::optional<std::string> password;
  std::string path;
  std::optional<std::string> query;     // present (maybe empty) when a "?" was written
  std::optional<std::string> fragment;  // present (maybe empty) when a "#" was written

  // The explicit port, else the scheme's default (http/ws 80, https/wss 443, ftp 21).
  [[nodiscard]] std::optional<std::uint16_t> effective_port() const noexcept;
};

// Reads an absolute URL; none when the text is not one (relative references, spaces or
// control characters, a bad port, a web URL without a host).
[[nodiscard]] std::optional<ParsedUrl> parse_url(std::string_view text);

// Same scheme, same host (or both without one) and the same effective port.
[[nodiscard]] bool is_same_origin(const ParsedUrl& a, const ParsedUrl& b) noexcept;

// Reads an application/x-www-form-urlencoded query ("+" is a space, escapes decoded once).
// Pairs keep their order; a segment without "=" is a key with an empty value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// Writes every byte outside A–Z, a–z, 0–9, "-", ".", "_", "~" as "%XX" (upper-case hex),
// so the result is always exactly one path segment or query value.
[[nodiscard]] std::string percent_encode(std::string_view text);

// Decodes every "%XX" once; "+" and malformed escapes stay as written.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Encodes for an application/x-www-form-urlencoded body or query value.
[[nodiscard]] std::string form_encode(std::string_view text);

}  // namespace brisel::support

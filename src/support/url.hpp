// URL parsing for policy decisions, form-urlencoded queries and percent-encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel::support {

// The parts of an absolute URL after normalisation the way browsers serialise them:
// scheme and host lower-cased, percent-escapes of unreserved characters decoded, dot
// segments removed. Comparisons on these parts are exact byte comparisons.
struct ParsedUrl {
  std::string scheme;                 // lower case, never empty
  std::optional<std::string> host;    // absent without an authority; IPv6 keeps its brackets
  std::optional<std::uint16_t> port;  // the explicit port, if one was written
  std::string user;                   // empty when none
  std::optional<std::string> password;
  std::string path;
  std::optional<std::string> query;     // present (maybe empty) when a "?" was written
  std::optional<std::string> fragment;  // present (maybe empty) when a "#" was written

  // The explicit port, else the scheme's default (http/ws 80, https/wss 443, ftp 21).
  [[nodiscard]] std::optional<std::uint16_t> effective_port() const noexcept;
};

// Parses an absolute URL; none when the text is not one.
[[nodiscard]] std::optional<ParsedUrl> parse_url(std::string_view text);

// Reads an application/x-www-form-urlencoded query ("+" is a space, escapes decoded).
// Pairs keep their order; a segment without "=" is a key with an empty value.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// Writes every byte outside A–Z, a–z, 0–9, "-", ".", "_", "~" as "%XX" (upper-case hex),
// so the result is always exactly one path segment or query value.
[[nodiscard]] std::string percent_encode(std::string_view text);

// Encodes for an application/x-www-form-urlencoded body or query value.
[[nodiscard]] std::string form_encode(std::string_view text);

}  // namespace brisel::support

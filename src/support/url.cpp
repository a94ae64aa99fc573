#include "support/url.hpp"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace brisel::support {

std::optional<std::uint16_t> ParsedUrl::effective_port() const noexcept {
  if (port) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize();

  ParsedUrl out;
  out.scheme = ascii_lower(url.scheme());
  if (out.scheme.empty()) return std::nullopt;
  if (url.has_authority()) {
    out.host = ascii_lower(url.encoded_host_address());
    if (url.has_port()) {
      if (url.port().empty()) {
        // "http://host:/" means the default port, as browsers read it.
      } else {
        const std::string_view port_text = url.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
      }
    }
    if (url.has_userinfo()) {
      out.user = url.encoded_user();
      if (url.has_password()) out.password = std::string(url.encoded_password());
    }
  }
  out.path = url.encoded_path();
  // Browsers give every special-scheme URL with a host at least the path "/".
  if (out.path.empty() && out.host &&
      (out.scheme == "http" || out.scheme == "https" || out.scheme == "ws" || out.scheme == "wss" ||
       out.scheme == "ftp" || out.scheme == "file"))
    out.path = "/";
  if (url.has_query()) out.query = std::string(url.encoded_query());
  if (url.has_fragment()) out.fragment = std::string(url.encoded_fragment());
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
    const std::string_view segment = query.substr(pos, end - pos);
    if (!segment.empty()) {
      const std::size_t eq = segment.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(segment), std::string());
      } else {
        out.emplace_back(form_decode(segment.substr(0, eq)), form_decode(segment.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

namespace {

std::string encode(std::string_view text, bool space_as_plus) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return encode(text, false); }

std::string form_encode(std::string_view text) { return encode(text, true); }

}  // namespace brisel::support

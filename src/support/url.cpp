/*
 * Splits an absolute URL into its parts, compares origins, and converts text to and from percent
 * and form encoding. parse_url cuts the text from the outside in: scheme, then fragment, then
 * query, then authority; what is left is the path, whose dot segments are resolved near the end.
 * Whether is_special accepts the scheme decides how slashes, host case and an empty path are read.
 * The form and percent variants share one decoder and one encoder and differ only in how they
 * treat "+" and the space.
 */
#include "support/url.hpp"

namespace brisel::support {

namespace {

// Expects a lower-case scheme. "file" and unknown schemes have no default port, so a port written
// with them is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The schemes whose URLs always have a host and a hierarchical path.
bool is_special(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

void lower_ascii(std::string& s) noexcept {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_single_dot(std::string_view segment) noexcept {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) noexcept {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// Resolves "." and ".." segments of a path that starts with "/", as a browser does; an
// escaped dot ("%2e") counts as a dot there and nowhere else.
std::string resolve_dot_segments(std::string_view path) {
  // The kept segments are views into path and are joined only at the end. For "/a/b/../c" the
  // stack goes a, then a b, then a, then a c, giving "/a/c".
  std::vector<std::string_view> kept;
  std::size_t pos = 1;
  while (true) {
    const std::size_t slash = path.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(pos, last ? std::string_view::npos : slash - pos);
    if (is_double_dot(segment)) {
      // A ".." at the root has nothing to remove and is dropped: "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      // A final dot segment leaves an empty one behind to keep the closing slash: "/a/b/.."
      // becomes "/a/", not "/a".
      if (last) kept.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? std::string("/") : out;
}

// Characters no host may hold, beyond those that end the authority.
bool has_forbidden_host_char(std::string_view host) noexcept {
  // A backslash gets here only for schemes outside is_special; in the others it has already ended
  // the authority.
  for (const char c : host)
    if (c == '<' || c == '>' || c == '^' || c == '|' || c == '[' || c == ']' || c == '\\') return true;
  return false;
}

bool parse_port(std::string_view text, std::optional<std::uint16_t>& port) {
  if (text.empty()) return true;  // "http://host:/" means the default port
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and no
    // length of input can overflow it. "65536" is refused, while leading zeros pass: "0080" is 80.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// user[:password]@host[:port]; the last "@" ends the user information.
bool parse_authority(std::string_view authority, bool special, ParsedUrl& out) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    // Without a colon the count is npos and the whole user information is the user. "u:p:q" gives
    // user "u" and password "p:q", and "u:" gives a password that is present but empty.
    out.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  // Colons inside brackets belong to the address, so the port is looked for only after "]":
  // "[::1]:8080" gives host "[::1]" and port text "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
    if (has_forbidden_host_char(host.substr(1, host.size() - 2))) return false;
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
    if (has_forbidden_host_char(host)) return false;
  }
  if (!parse_port(port_text, out.port)) return false;
  out.host = std::string(host);
  if (special) lower_ascii(*out.host);
  return true;
}

}  // namespace

std::optional<std::uint16_t> ParsedUrl::effective_port() const noexcept {
  return port ? port : default_port(scheme);
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  for (const char c : text) {
    // As a signed char, the bytes of non-ASCII characters would be negative and be refused as
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text.front())) return std::nullopt;
  for (const char c : text.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

  ParsedUrl out;
  out.text = std::string(text);
  out.scheme = std::string(text.substr(0, colon));
  lower_ascii(out.scheme);
  const bool special = is_special(out.scheme);

  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first because it may itself contain "?": "x?a#b?c" has query "a" and
  // fragment "b?c".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    out.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool hierarchical = false;
  if (special && out.scheme != "file") {
    // Browsers read any run of slashes or backslashes after a web scheme as "//".
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    hierarchical = true;
  } else if (rest.starts_with("//") || (special && rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]))) {
    rest.remove_prefix(2);
    hierarchical = true;
  }

  std::string path;
  if (hierarchical) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    if (!parse_authority(rest.substr(0, end), special, out)) return std::nullopt;
    // parse_authority has set host whenever it returned true, so the dereference holds. "file" and
    // schemes outside is_special may have an empty host.
    if (special && out.scheme != "file" && out.host->empty()) return std::nullopt;
    path = std::string(rest.substr(end));
  } else {
    path = std::string(rest);
  }
  // Done before the dot segments are resolved, so that ".." between backslashes counts as one.
  // Query and fragment are already split off and keep their backslashes.
  if (special)
    for (char& c : path)
      if (c == '\\') c = '/';
  if (path.starts_with('/')) {
    out.path = resolve_dot_segments(path);
  } else if (special) {
    out.path = resolve_dot_segments("/" + path);
  } else {
    out.path = std::move(path);
  }
  if (out.port && out.port == default_port(out.scheme)) out.port.reset();
  return out;
}

bool is_same_origin(const ParsedUrl& a, const ParsedUrl& b) noexcept {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass from left to right: decoded bytes are not looked at again, so "%2541" becomes "%41" and
// not "A". An escape that is cut off or has a non-hex digit is copied as it stands, as in "100%"
// or "%zz".
std::string decode_escapes(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_decode(std::string_view s) { return decode_escapes(s, true); }

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // pos may equal the size after a trailing "&"; that last segment is empty and is skipped.
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
    const std::string_view segment = query.substr(pos, end - pos);
    if (!segment.empty()) {
      // Splitting comes before decoding, so an escaped "&" or "=" stays inside its key or value.
      // Only the first "=" separates: "a=b=c" is "a" with "b=c".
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

// Works on bytes, so a character of several UTF-8 bytes gives several escapes: "é" becomes
// "%C3%A9". A literal "+" is escaped to "%2B" in both modes, which lets form decoding read a bare
// "+" as a space.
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

std::string percent_decode(std::string_view text) { return decode_escapes(text, false); }

std::string percent_encode(std::string_view text) {
  return encode(text, false);
}

std::string form_encode(std::string_view text) {
  return encode(text, true);
}

}  // namespace brisel::support

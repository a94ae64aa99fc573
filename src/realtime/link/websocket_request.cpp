// The Beast-free half of the WebSocket: the handshake request and the diagnostic words of
// its failures.
#include <cerrno>
#include <string>

#include "realtime/link/websocket.hpp"
#include "support/url.hpp"

namespace brisel::realtime::client {

namespace {

std::string_view category_word(WsErrorCategory category) noexcept {
  switch (category) {
    case WsErrorCategory::ConnectionClosed:
      return "connection_closed";
    case WsErrorCategory::AlreadyClosed:
      return "already_closed";
    case WsErrorCategory::Io:
      return "io";
    case WsErrorCategory::Tls:
      return "tls";
    case WsErrorCategory::Capacity:
      return "capacity";
    case WsErrorCategory::Protocol:
      return "protocol";
    case WsErrorCategory::WriteBufferFull:
      return "write_buffer_full";
    case WsErrorCategory::Utf8:
      return "utf8";
    case WsErrorCategory::AttackAttempt:
      return "attack_attempt";
    case WsErrorCategory::Url:
      return "url";
    case WsErrorCategory::HttpStatus:
      return "http_status";
    case WsErrorCategory::HttpFormat:
      return "http_format";
  }
  // A value outside the enumerators ends up here; with no default label above, compiler warnings
  // can point out a category that has no word.
  return "io";
}

WebSocketError url_error(std::string message) {
  return WebSocketError{WsErrorCategory::Url, "other", 0, std::move(message)};
}

// Control characters other than tab, and DEL, cannot travel in a header value.
bool valid_header_value(std::string_view value) noexcept {
  for (const char ch : value) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative, count as
    // less than 0x20 and be refused.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// Only Io adds "ioKind" and only HttpStatus adds "httpStatus": a handshake declined with 403
// yields "http_status" and "403". The message text is left out of the fields.
DiagnosticFields websocket_error_fields(const WebSocketError& error) {
  auto fields = DiagnosticFields{}.with("reason", category_word(error.category));
  if (error.category == WsErrorCategory::Io) return std::move(fields).with("ioKind", error.io_kind);
  if (error.category == WsErrorCategory::HttpStatus)
    return std::move(fields).with("httpStatus", std::to_string(error.http_status));
  return fields;
}

std::string_view io_kind_word(int errno_value) noexcept {
  switch (errno_value) {
    case ENOENT:
      return "not_found";
    case EACCES:
    case EPERM:
      return "permission_denied";
    case ECONNREFUSED:
      return "connection_refused";
    case ECONNRESET:
      return "connection_reset";
    case EHOSTUNREACH:
      return "host_unreachable";
    case ENETUNREACH:
      return "network_unreachable";
    case ECONNABORTED:
      return "connection_aborted";
    case ENOTCONN:
      return "not_connected";
    case EADDRINUSE:
      return "address_in_use";
    case EADDRNOTAVAIL:
      return "address_not_available";
    case ENETDOWN:
      return "network_down";
    case EPIPE:
      return "broken_pipe";
    case EEXIST:
      return "already_exists";
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both and a second
    // label would not compile.
    case EAGAIN:
      return "would_block";
    case EINVAL:
      return "invalid_input";
    case ETIMEDOUT:
      return "timed_out";
    case EINTR:
      return "interrupted";
    case ENOSYS:
    case EOPNOTSUPP:
      return "unsupported";
    case ENOMEM:
      return "out_of_memory";
    default:
      return "other";
  }
}

std::expected<WebSocketRequest, WebSocketError> websocket_request(std::string_view url, std::string_view origin) {
  const auto parsed = support::parse_url(url);
  if (!parsed) return std::unexpected(url_error("the realtime URL does not parse"));
  WebSocketRequest request;
  if (parsed->scheme == "wss") {
    request.tls = true;
  } else if (parsed->scheme != "ws") {
    return std::unexpected(url_error("unsupported URL scheme"));
  }
  if (!parsed->host || parsed->host->empty()) return std::unexpected(url_error("missing host name"));
  // The password counts by being present, whatever its content. The request has no field for
  // either part, so such a URL is refused rather than used without them.
  if (!parsed->user.empty() || parsed->password) return std::unexpected(url_error("credentials in the URL"));
  const auto port = parsed->effective_port();
  if (!port) return std::unexpected(url_error("unsupported URL scheme"));
  // handshake() puts the origin into a header of the upgrade request, where a CR or LF would end
  // the line early.
  if (!valid_header_value(origin))
    return std::unexpected(WebSocketError{WsErrorCategory::HttpFormat, "other", 0, "invalid Origin header value"});

  const std::string& host = *parsed->host;
  // An IPv6 literal loses its brackets, "[::1]" to "::1", because open() gives the host to
  // make_address and to certificate verification, which take the bare address; host_header keeps
  // them.
  request.host = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  request.port = *port;
  // The port is named only when the URL wrote one; request.port holds the effective port either
  // way.
  request.host_header = parsed->port ? host + ":" + std::to_string(*parsed->port) : host;
  request.target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) request.target += "?" + *parsed->query;
  request.origin = std::string(origin);
  return request;
}

}  // namespace brisel::realtime::client

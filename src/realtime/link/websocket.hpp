// The realtime WebSocket without Beast in sight: the handshake request the program sends,
// opening the connection (resolve, connect to every address at once, TLS with the peer
// verified against the URL's host, the WebSocket handshake) and the open stream's reads and
// writes. Beast lives in websocket.cpp only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include "core/diagnostics.hpp"
#include "support/proxy.hpp"

namespace brisel::realtime::client {

inline constexpr std::string_view kUserAgent = "Brisel-Work/0.1.6";

// The twelve kinds of WebSocket failure the diagnostics tell apart.
enum class WsErrorCategory : std::uint8_t {
  ConnectionClosed,
  AlreadyClosed,
  Io,
  Tls,
  Capacity,
  Protocol,
  WriteBufferFull,
  Utf8,
  AttackAttempt,
  Url,
  HttpStatus,
  HttpFormat,
};

struct WebSocketError {
  WsErrorCategory category = WsErrorCategory::Io;
  std::string io_kind = "other";  // with Io: the kind's word
  unsigned http_status = 0;       // with HttpStatus
  std::string message;            // for people reading a debugger; never recorded
  friend bool operator==(const WebSocketError&, const WebSocketError&) = default;
};

// "reason" and, by category, "ioKind" or "httpStatus"; never the message.
[[nodiscard]] DiagnosticFields websocket_error_fields(const WebSocketError& error);

// The "ioKind" word of an errno value ("connection_refused", "timed_out", …, "other").
[[nodiscard]] std::string_view io_kind_word(int errno_value) noexcept;

// The category of an error from the socket, TLS, HTTP or WebSocket layer.
[[nodiscard]] WebSocketError classify_error(const boost::system::error_code& error);

// What the handshake is made of: where to connect and the request's own headers.
struct WebSocketRequest {
  bool tls = false;
  std::string host;  // as in the URL; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  std::string host_header;  // the host, and ":port" when the URL names one
  std::string target;       // path and query
  std::string origin;
  std::string user_agent{kUserAgent};
};

// The handshake request for a "ws"/"wss" URL and the Origin to send; a URL error for
// anything else, an HTTP-format error for an Origin with control characters.
[[nodiscard]] std::expected<WebSocketRequest, WebSocketError> websocket_request(std::string_view url,
                                                                                std::string_view origin);

struct ConnectSettings {
  std::optional<std::string> ca_file{};
  std::optional<std::string> ca_pem{};
  std::size_t max_message_bytes = std::size_t{1} << 20;
  // An HTTP proxy to tunnel through with CONNECT; TLS and the handshake then run inside the
  // tunnel exactly as on a direct connection. Other kinds of proxy are refused.
  std::optional<support::ProxyServer> proxy{};
};

// One message read, or how the stream ended.
struct WsRead {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    TooLarge,     // a message beyond the limit, dropped whole
    Closed,       // the peer's close frame
    StreamEnded,  // the TCP stream ended without a close frame
    Failed,
  };
  Kind kind = Kind::Text;
  std::string text;                     // with Text
  std::optional<WebSocketError> error;  // with Failed
};

// An open WebSocket. Every member runs on the executor the connection was opened on (a
// strand: one read and one write may be under way at once). Destroying it closes the socket
// without a close frame.
class WebSocketStream {
 public:
  virtual ~WebSocketStream() = default;
  // Called for every ping or pong received (pings are answered with a pong by the stream).
  virtual void on_control_frame(std::function<void()> callback) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<WsRead> read() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, WebSocketError>> write_text(std::string text) = 0;
};

// Opens the WebSocket of `url` (request building, resolution, parallel connects, the proxy's
// tunnel when there is one, TLS and the handshake) on `executor`, which must be the caller's
// strand. No time-out of its own: abandoning the wait closes every socket opened. Names other
// than IP literals are resolved on `blocking_pool`. A proxy that answers CONNECT with anything
// but 2xx fails as HttpStatus with its status.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketStream>, WebSocketError>> connect_websocket(
    std::string url, std::string origin, ConnectSettings settings,
    std::shared_ptr<boost::asio::thread_pool> blocking_pool);

}  // namespace brisel::realtime::client

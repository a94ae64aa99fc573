// The realtime WebSocket over one type of stream: Connection<Stream> is the whole of
// Beast's work for it, instantiated for plain TCP in websocket_plain.cpp and for TLS in
// websocket_tls.cpp, two files that compile side by side. websocket.cpp reaches the
// service (or the proxy's tunnel) and hands the socket to one of them.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "realtime/link/websocket_open.hpp"

namespace brisel::realtime::client::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The peer closed the TCP stream (or its TLS layer) without a close frame.
inline bool is_stream_end(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

template <class Ws>
asio::awaitable<std::expected<void, WebSocketError>> handshake(Ws& ws, const WebSocketRequest& request) {
  ws.set_option(websocket::stream_base::decorator(
      [origin = request.origin, agent = request.user_agent](websocket::request_type& headers) {
        headers.set(http::field::origin, origin);
        headers.set(http::field::user_agent, agent);
      }));
  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, request.host_header, request.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined)
    co_return std::unexpected(
        WebSocketError{WsErrorCategory::HttpStatus, "other", response.result_int(), ec.message()});
  if (ec) co_return std::unexpected(classify_error(ec));
  co_return std::expected<void, WebSocketError>{};
}

template <class Stream>
class Connection final : public OpeningStream {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

  template <class... Args>
  explicit Connection(std::shared_ptr<ssl::context> tls, std::size_t max_message, Args&&... args)
      : tls_(std::move(tls)), max_message_(max_message), ws_(std::forward<Args>(args)...) {
    // The limit is applied per message by read(), which drops an oversized message and
    // keeps the connection; Beast's own limit would fail the stream.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
  }

  ~Connection() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<std::expected<void, WebSocketError>> open(const WebSocketRequest& request) override {
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      error_code not_literal;
      (void)asio::ip::make_address(request.host, not_literal);
      // An address literal is no server name: the certificate is checked against the address.
      if (not_literal && SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str()) != 1)
        co_return std::unexpected(WebSocketError{WsErrorCategory::Tls, "other", 0, "cannot set the server name"});
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(request.host));
      error_code ec;
      co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(classify_error(ec));
    }
    auto shaken = co_await handshake(ws_, request);
    co_return shaken;
  }

  void on_control_frame(std::function<void()> callback) override {
    ws_.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && callback) callback();
    });
  }

  asio::awaitable<WsRead> read() override {
    std::string message;
    bool too_large = false;
    for (;;) {
      error_code ec;
      const std::size_t n =
          co_await ws_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) co_return WsRead{WsRead::Kind::Closed, {}, std::nullopt};
        if (is_stream_end(ec)) co_return WsRead{WsRead::Kind::StreamEnded, {}, std::nullopt};
        co_return WsRead{WsRead::Kind::Failed, {}, classify_error(ec)};
      }
      if (!too_large) {
        if (n > max_message_ - std::min(message.size(), max_message_)) {
          too_large = true;
          std::string().swap(message);
        } else {
          message.append(chunk_.data(), n);
        }
      }
      if (ws_.is_message_done()) {
        if (too_large) co_return WsRead{WsRead::Kind::TooLarge, {}, std::nullopt};
        co_return WsRead{ws_.got_text() ? WsRead::Kind::Text : WsRead::Kind::Binary, std::move(message), std::nullopt};
      }
    }
  }

  asio::awaitable<std::expected<void, WebSocketError>> write_text(std::string text) override {
    error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(classify_error(ec));
    co_return std::expected<void, WebSocketError>{};
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::size_t max_message_;
  Stream ws_;
  std::array<char, 16 * 1024> chunk_{};
};

}  // namespace brisel::realtime::client::detail

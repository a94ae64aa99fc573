// Opening the realtime WebSocket over a connected socket, one file per type of stream
// (websocket_connection.hpp says why).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "realtime/link/websocket.hpp"

namespace brisel::realtime::client::detail {

// A WebSocket stream on a connected socket, still to be opened.
class OpeningStream : public WebSocketStream {
 public:
  // The TLS handshake, when the stream has TLS, then the WebSocket handshake.
  virtual boost::asio::awaitable<std::expected<void, WebSocketError>> open(const WebSocketRequest& request) = 0;
};

[[nodiscard]] std::unique_ptr<OpeningStream> make_plain_stream(boost::asio::ip::tcp::socket socket,
                                                               std::size_t max_message);
// Fails when the settings' trust anchors cannot be loaded.
[[nodiscard]] std::expected<std::unique_ptr<OpeningStream>, WebSocketError> make_tls_stream(
    boost::asio::ip::tcp::socket socket, const ConnectSettings& settings);

}  // namespace brisel::realtime::client::detail

// The realtime WebSocket on plain TCP (websocket_connection.hpp says why a file of its own).
#include "realtime/link/websocket_connection.hpp"

namespace brisel::realtime::client::detail {

std::unique_ptr<OpeningStream> make_plain_stream(tcp::socket socket, std::size_t max_message) {
  return std::make_unique<Connection<websocket::stream<beast::tcp_stream>>>(nullptr, max_message, std::move(socket));
}

}  // namespace brisel::realtime::client::detail

// The realtime WebSocket on TLS (websocket_connection.hpp says why a file of its own).
#include "realtime/link/websocket_connection.hpp"

namespace brisel::realtime::client::detail {

namespace {

std::expected<std::shared_ptr<ssl::context>, WebSocketError> make_tls_context(const ConnectSettings& settings) {
  error_code ec;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  // The platform's default anchors are loaded first; ca_pem and ca_file below add to them rather
  // than replace them.
  context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(WebSocketError{WsErrorCategory::Tls, "other", 0, ec.message()});
  if (settings.ca_pem) context->add_certificate_authority(asio::buffer(*settings.ca_pem), ec);
  // Each load overwrites ec, so the file is tried only when the PEM text went in; otherwise its
  // success would hide that failure.
  if (!ec && settings.ca_file) context->load_verify_file(*settings.ca_file, ec);
  if (ec) return std::unexpected(WebSocketError{WsErrorCategory::Tls, "other", 0, ec.message()});
  context->set_verify_mode(ssl::verify_peer, ec);
  return context;
}

}  // namespace

std::expected<std::unique_ptr<OpeningStream>, WebSocketError> make_tls_stream(tcp::socket socket,
                                                                              const ConnectSettings& settings) {
  auto context = make_tls_context(settings);
  if (!context) return std::unexpected(context.error());
  // The context goes in twice: the shared pointer is kept by the Connection, the reference builds
  // the ssl::stream inside the WebSocket stream. The server name and the check against the host
  // are set later, in open().
  return std::make_unique<Connection<websocket::stream<ssl::stream<beast::tcp_stream>>>>(
      *context, settings.max_message_bytes, std::move(socket), **context);
}

}  // namespace brisel::realtime::client::detail

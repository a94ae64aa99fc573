// The one translation unit of the application that uses Beast: opening the realtime
// WebSocket and reading and writing on it.
#include "realtime/link/websocket.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/async.hpp"
#include "support/crypto.hpp"

namespace brisel::realtime::client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

WebSocketError io_error(std::string_view kind, std::string message) {
  return WebSocketError{WsErrorCategory::Io, std::string(kind), 0, std::move(message)};
}

bool is_websocket_error(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

// The peer closed the TCP stream (or its TLS layer) without a close frame.
bool is_stream_end(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

template <class Stream>
class Connection final : public WebSocketStream {
 public:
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

  Stream& ws() noexcept { return ws_; }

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

using PlainConnection = Connection<websocket::stream<beast::tcp_stream>>;
using TlsConnection = Connection<websocket::stream<ssl::stream<beast::tcp_stream>>>;

std::expected<std::shared_ptr<ssl::context>, WebSocketError> make_tls_context(const ConnectSettings& settings) {
  error_code ec;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                       ec);
  context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(WebSocketError{WsErrorCategory::Tls, "other", 0, ec.message()});
  if (settings.ca_pem) context->add_certificate_authority(asio::buffer(*settings.ca_pem), ec);
  if (!ec && settings.ca_file) context->load_verify_file(*settings.ca_file, ec);
  if (ec) return std::unexpected(WebSocketError{WsErrorCategory::Tls, "other", 0, ec.message()});
  context->set_verify_mode(ssl::verify_peer, ec);
  return context;
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, WebSocketError>> resolve(
    std::string host, std::uint16_t port, std::shared_ptr<asio::thread_pool> pool) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  if (!pool) co_return std::unexpected(io_error("other", "no pool to resolve the realtime host on"));

  using Resolved = std::pair<std::vector<tcp::endpoint>, error_code>;
  auto lookup = [host = std::move(host), port = std::to_string(port)]() -> Resolved {
    asio::io_context context;
    tcp::resolver resolver(context);
    error_code lookup_ec;
    const auto results = resolver.resolve(host, port, lookup_ec);
    std::vector<tcp::endpoint> endpoints;
    if (!lookup_ec)
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return {std::move(endpoints), lookup_ec};
  };
  auto [endpoints, lookup_ec] = co_await support::run_blocking(*pool, std::move(lookup));
  if (lookup_ec) co_return std::unexpected(classify_error(lookup_ec));
  co_return std::move(endpoints);
}

// Every address at once; the first that connects wins and the others are closed. Without a
// winner, the error of the attempt that failed last.
asio::awaitable<std::expected<tcp::socket, WebSocketError>> connect_any(const std::vector<tcp::endpoint>& endpoints) {
  const auto executor = co_await asio::this_coro::executor;
  if (endpoints.empty())
    co_return std::unexpected(io_error("address_not_available", "realtime host resolved to no addresses"));

  std::vector<tcp::socket> sockets;
  sockets.reserve(endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i) sockets.emplace_back(executor);
  using Op = decltype(sockets.front().async_connect(endpoints.front(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    ops.push_back(sockets[i].async_connect(endpoints[i], asio::deferred));

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  for (const std::size_t index : order)
    if (!errors[index]) co_return std::move(sockets[index]);
  co_return std::unexpected(classify_error(errors[order.back()]));
}

// "host:port" as a request line and a Host header write it, IPv6 in brackets.
std::string authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Asks an HTTP proxy for a tunnel to the service. The proxy speaks only until its answer's
// header ends; anything after it would be bytes the TLS or WebSocket layer never sees.
asio::awaitable<std::expected<void, WebSocketError>> open_tunnel(tcp::socket& socket, const support::ProxyServer& proxy,
                                                                const WebSocketRequest& request) {
  http::request<http::empty_body> connect{http::verb::connect, authority(request.host, request.port), 11};
  connect.set(http::field::host, authority(request.host, request.port));
  if (proxy.user) {
    const std::string credentials = *proxy.user + ":" + proxy.password.value_or("");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(credentials.data());
    connect.set(http::field::proxy_authorization,
                "Basic " + support::base64_encode(std::span<const std::uint8_t>(bytes, credentials.size())));
  }
  error_code ec;
  co_await http::async_write(socket, connect, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify_error(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(socket, buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify_error(ec));
  const unsigned status = answer.get().result_int();
  if (status < 200 || status > 299)
    co_return std::unexpected(WebSocketError{WsErrorCategory::HttpStatus, "other", status, "the proxy refused the tunnel"});
  if (buffer.size() != 0)
    co_return std::unexpected(
        WebSocketError{WsErrorCategory::HttpFormat, "other", 0, "the proxy sent data before the tunnel opened"});
  co_return std::expected<void, WebSocketError>{};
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

}  // namespace

WebSocketError classify_error(const error_code& ec) {
  if (is_websocket_error(ec)) {
    switch (static_cast<websocket::error>(ec.value())) {
      case websocket::error::closed:
        return {WsErrorCategory::ConnectionClosed, "other", 0, ec.message()};
      case websocket::error::buffer_overflow:
      case websocket::error::message_too_big:
        return {WsErrorCategory::Capacity, "other", 0, ec.message()};
      case websocket::error::bad_frame_payload:
        return {WsErrorCategory::Utf8, "other", 0, ec.message()};
      case websocket::error::upgrade_declined:
        return {WsErrorCategory::HttpStatus, "other", 0, ec.message()};
      default:
        return {WsErrorCategory::Protocol, "other", 0, ec.message()};
    }
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return io_error("unexpected_eof", ec.message());
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return {WsErrorCategory::HttpFormat, "other", 0, ec.message()};
  if (ec == beast::error::timeout) return io_error("timed_out", ec.message());
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    return {WsErrorCategory::Tls, "other", 0, ec.message()};
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return io_error(io_kind_word(ec.value()), ec.message());
  return io_error("other", ec.message());
}

asio::awaitable<std::expected<std::unique_ptr<WebSocketStream>, WebSocketError>> connect_websocket(
    std::string url, std::string origin, ConnectSettings settings, std::shared_ptr<asio::thread_pool> blocking_pool) {
  auto request = websocket_request(url, origin);
  if (!request) co_return std::unexpected(request.error());

  if (settings.proxy && settings.proxy->scheme != "http")
    co_return std::unexpected(WebSocketError{WsErrorCategory::Url, "other", 0, "only HTTP proxies carry the link"});

  // Through a proxy the addresses are the proxy's; it resolves the service's name itself.
  std::string connect_host = settings.proxy ? settings.proxy->host : request->host;
  const std::uint16_t connect_port = settings.proxy ? settings.proxy->port : request->port;
  auto endpoints = co_await resolve(std::move(connect_host), connect_port, std::move(blocking_pool));
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto socket = co_await connect_any(*endpoints);
  if (!socket) co_return std::unexpected(socket.error());

  error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(classify_error(ec));
  if (settings.proxy) {
    auto tunnel = co_await open_tunnel(*socket, *settings.proxy, *request);
    if (!tunnel) co_return std::unexpected(tunnel.error());
  }

  if (!request->tls) {
    auto connection = std::make_unique<PlainConnection>(nullptr, settings.max_message_bytes, std::move(*socket));
    auto shaken = co_await handshake(connection->ws(), *request);
    if (!shaken) co_return std::unexpected(shaken.error());
    co_return std::unique_ptr<WebSocketStream>(std::move(connection));
  }

  auto context = make_tls_context(settings);
  if (!context) co_return std::unexpected(context.error());
  auto connection =
      std::make_unique<TlsConnection>(*context, settings.max_message_bytes, std::move(*socket), **context);
  auto& tls = connection->ws().next_layer();
  error_code not_literal;
  (void)asio::ip::make_address(request->host, not_literal);
  // An address literal is no server name: the certificate is checked against the address.
  if (not_literal && SSL_set_tlsext_host_name(tls.native_handle(), request->host.c_str()) != 1)
    co_return std::unexpected(WebSocketError{WsErrorCategory::Tls, "other", 0, "cannot set the server name"});
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(request->host));
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify_error(ec));
  auto shaken = co_await handshake(connection->ws(), *request);
  if (!shaken) co_return std::unexpected(shaken.error());
  co_return std::unique_ptr<WebSocketStream>(std::move(connection));
}

}  // namespace brisel::realtime::client

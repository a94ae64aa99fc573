// Opening the realtime WebSocket: the service's (or the proxy's) address, the TCP
// connection and the proxy's tunnel; the streams themselves are in websocket_plain.cpp and
// websocket_tls.cpp (websocket_connection.hpp).
#include "realtime/link/websocket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "realtime/link/websocket_open.hpp"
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

// An Io error carries its detail in the kind word, and the HTTP status stays 0. Errors of the
// other categories built here put "other" in that place.
WebSocketError io_error(std::string_view kind, std::string message) {
  return WebSocketError{WsErrorCategory::Io, std::string(kind), 0, std::move(message)};
}

// Beast gives all its WebSocket error codes one category, so the code made from any one enumerator
// is enough to compare with. A match is also what makes the cast to websocket::error in
// classify_error valid.
bool is_websocket_error(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, WebSocketError>> resolve(
    std::string host, std::uint16_t port, std::shared_ptr<asio::thread_pool> pool) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  if (!pool) co_return std::unexpected(io_error("other", "no pool to resolve the realtime host on"));

  using Resolved = std::pair<std::vector<tcp::endpoint>, error_code>;
  // The lookup blocks and runs on a pool thread, so it owns its strings and uses an io_context of
  // its own, touching nothing of the connection. The synchronous resolve needs no run() on that
  // context.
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
  // The coroutine is suspended during the lookup, which leaves the strand free for other work.
  auto [endpoints, lookup_ec] = co_await support::run_blocking(*pool, std::move(lookup));
  if (lookup_ec) co_return std::unexpected(classify_error(lookup_ec));
  co_return std::move(endpoints);
}

// Every address at once; the first that connects wins and the others are closed. Without a
// winner, the error of the attempt that failed last.
// Opened close-on-exec from the start: a program the application starts meanwhile (a web
// process, the sound player, the folder opener) would otherwise inherit the connection and
// hold it open on the service after the link closed it. Left unopened when that fails, so
// that the connect opens it as before.
tcp::socket socket_closed_on_exec(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::socket socket(executor);
  // The flag is part of the socket() call because setting it afterwards would leave a moment in
  // which another thread could fork and exec with the descriptor still inheritable.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
  if (fd < 0) return socket;
  error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  // A failed assign does not take the descriptor over, so it is closed here; after a successful
  // one the socket object owns it.
  if (ec) ::close(fd);
  return socket;
}

asio::awaitable<std::expected<tcp::socket, WebSocketError>> connect_any(const std::vector<tcp::endpoint>& endpoints) {
  const auto executor = co_await asio::this_coro::executor;
  // The error return at the end reads order.back(), which needs at least one attempt.
  if (endpoints.empty())
    co_return std::unexpected(io_error("address_not_available", "realtime host resolved to no addresses"));

  std::vector<tcp::socket> sockets;
  sockets.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) sockets.push_back(socket_closed_on_exec(executor, endpoint));
  using Op = decltype(sockets.front().async_connect(endpoints.front(), asio::deferred));
  // Each deferred connect refers to its socket where it lies in the vector. All sockets are
  // therefore in place before the first operation is made, and the vector must not grow or be
  // reordered until the group has finished.
  std::vector<Op> ops;
  ops.reserve(endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    ops.push_back(sockets[i].async_connect(endpoints[i], asio::deferred));

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Nothing has started before this wait. The first success cancels the remaining attempts, and
  // the group completes only once they have all ended, so no connect is still using a socket when
  // the vector is destroyed.
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  // order holds indexes by time of completion, errors is indexed by endpoint. With order {2, 0,
  // 1}, an error at 2 and none at 0, socket 0 is returned. Should two have connected, the earlier
  // wins and the other closes with the vector.
  for (const std::size_t index : order)
    if (!errors[index]) co_return std::move(sockets[index]);
  co_return std::unexpected(classify_error(errors[order.back()]));
}

// "host:port" as a request line and a Host header write it, IPv6 in brackets.
std::string authority(const std::string& host, std::uint16_t port) {
  // Hosts arrive without brackets, so a colon can only mean an IPv6 literal: "::1" with 443
  // becomes "[::1]:443". The port is written even when it is the scheme's default.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Asks an HTTP proxy for a tunnel to the service. The proxy speaks only until its answer's
// header ends; anything after it would be bytes the TLS or WebSocket layer never sees.
asio::awaitable<std::expected<void, WebSocketError>> open_tunnel(tcp::socket& socket, const support::ProxyServer& proxy,
                                                                const WebSocketRequest& request) {
  // The socket leads to the proxy, but the request names the service. The 11 is Beast's notation
  // for HTTP/1.1.
  http::request<http::empty_body> connect{http::verb::connect, authority(request.host, request.port), 11};
  connect.set(http::field::host, authority(request.host, request.port));
  if (proxy.user) {
    // The colon is sent even without a password: user "ann" alone is encoded as "ann:".
    const std::string credentials = *proxy.user + ":" + proxy.password.value_or("");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(credentials.data());
    connect.set(http::field::proxy_authorization,
                "Basic " + support::base64_encode(std::span<const std::uint8_t>(bytes, credentials.size())));
  }
  error_code ec;
  co_await http::async_write(socket, connect, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify_error(ec));

  // A read may take in more than the header, and the excess stays in this buffer. It ends with
  // this coroutine while the next layer reads from the socket, so leftover bytes have to fail the
  // tunnel.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(socket, buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify_error(ec));
  const unsigned status = answer.get().result_int();
  // A 407, for instance, is returned with its number, so that the diagnostics can tell it from
  // other refusals.
  if (status < 200 || status > 299)
    co_return std::unexpected(WebSocketError{WsErrorCategory::HttpStatus, "other", status, "the proxy refused the tunnel"});
  if (buffer.size() != 0)
    co_return std::unexpected(
        WebSocketError{WsErrorCategory::HttpFormat, "other", 0, "the proxy sent data before the tunnel opened"});
  co_return std::expected<void, WebSocketError>{};
}

}  // namespace

// The tests run from the particular to the general, and the first match decides. What none of them
// knows, such as a resolver's "host not found", ends as Io with "other".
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
      // An error code has no room for the server's answer, so the status is 0 here.
      case websocket::error::upgrade_declined:
        return {WsErrorCategory::HttpStatus, "other", 0, ec.message()};
      default:
        return {WsErrorCategory::Protocol, "other", 0, ec.message()};
    }
  }
  // This has to precede the next test: end_of_stream belongs to the HTTP category too and would
  // otherwise be reported as a malformed answer.
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return io_error("unexpected_eof", ec.message());
  // bad_version only supplies the category; every other HTTP parsing error matches as well.
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return {WsErrorCategory::HttpFormat, "other", 0, ec.message()};
  if (ec == beast::error::timeout) return io_error("timed_out", ec.message());
  // OpenSSL's own errors and Asio's TLS stream errors, such as a truncated stream, have separate
  // categories.
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    return {WsErrorCategory::Tls, "other", 0, ec.message()};
  // Both categories hold errno values on this platform, which is what io_kind_word takes.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return io_error(io_kind_word(ec.value()), ec.message());
  return io_error("other", ec.message());
}

// Each stage starts only after the one before it succeeded. The socket belongs to this coroutine's
// frame until a stream takes it over, so returning early at any point closes it.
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
  // connect_any takes the list by reference across its wait; it stays valid because this frame
  // holds it.
  auto socket = co_await connect_any(*endpoints);
  if (!socket) co_return std::unexpected(socket.error());

  error_code ec;
  // Small frames such as pings would otherwise be held back while earlier data awaits its
  // acknowledgement.
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(classify_error(ec));
  // This comes before any stream is made, since the first TLS or handshake byte must already
  // travel inside the tunnel.
  if (settings.proxy) {
    auto tunnel = co_await open_tunnel(*socket, *settings.proxy, *request);
    if (!tunnel) co_return std::unexpected(tunnel.error());
  }

  std::unique_ptr<detail::OpeningStream> connection;
  if (request->tls) {
    auto made = detail::make_tls_stream(std::move(*socket), settings);
    if (!made) co_return std::unexpected(made.error());
    connection = std::move(*made);
  } else {
    connection = detail::make_plain_stream(std::move(*socket), settings.max_message_bytes);
  }
  // A failed open destroys the stream on return, and the socket with it.
  auto opened = co_await connection->open(*request);
  if (!opened) co_return std::unexpected(opened.error());
  // The caller gets the base interface, without the open step that has just been done.
  co_return std::unique_ptr<WebSocketStream>(std::move(connection));
}

}  // namespace brisel::realtime::client

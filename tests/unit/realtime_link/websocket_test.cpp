#include "realtime/link/websocket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace brisel::realtime::client {
namespace {

std::string fields_line(const DiagnosticFields& fields) {
  std::string line;
  for (const auto& [k, v] : fields.entries()) line += (line.empty() ? "" : " ") + k + "=" + v;
  return line;
}

TEST(WebSocketRequest, TakesHostPortAndTargetFromTheUrlAndAddsOriginAndUserAgent) {
  const auto plain = websocket_request("ws://127.0.0.1:27820/api/v1/realtime/ws?ticket=a+b", "http://127.0.0.1:27821");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 27820);
  EXPECT_EQ(plain->host_header, "127.0.0.1:27820");
  EXPECT_EQ(plain->target, "/api/v1/realtime/ws?ticket=a+b");
  EXPECT_EQ(plain->origin, "http://127.0.0.1:27821");
  EXPECT_EQ(plain->user_agent, "Brisel-Work/0.1.6");

  const auto tls = websocket_request("wss://api.brisel.test/api/v1/realtime/ws?ticket=t", "https://app.brisel.test");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, 443);
  EXPECT_EQ(tls->host_header, "api.brisel.test");

  const auto v6 = websocket_request("ws://[::1]:9/x", "o");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]:9");
}

TEST(WebSocketRequest, RefusesWhatCannotBeAWebSocketOrAHeader) {
  struct Case {
    std::string url;
    std::string origin;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"https://api.brisel.test/ws", "o", "reason=url"},
      {"ftp://api.brisel.test/ws", "o", "reason=url"},
      {"not a url", "o", "reason=url"},
      {"ws://user:pw@host/ws", "o", "reason=url"},
      {"ws://host/ws", "http://a\r\nX-Injected: 1", "reason=http_format"},
      {"ws://host/ws", std::string("o\0", 2), "reason=http_format"},
      {"ws://host/ws", "o\x7F", "reason=http_format"},
  };
  for (const auto& c : cases) {
    const auto request = websocket_request(c.url, c.origin);
    ASSERT_FALSE(request) << c.url;
    EXPECT_EQ(fields_line(websocket_error_fields(request.error())), c.fields) << c.url;
  }
  EXPECT_TRUE(websocket_request("ws://host/ws", "o\twith tab"));
}

TEST(WebSocketErrorFields, OneReasonPerCategoryAndOnlyTheirOwnExtras) {
  struct Case {
    WebSocketError error;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {{WsErrorCategory::ConnectionClosed, "x", 0, "m"}, "reason=connection_closed"},
      {{WsErrorCategory::AlreadyClosed, "x", 0, "m"}, "reason=already_closed"},
      {{WsErrorCategory::Io, "connection_refused", 0, "m"}, "ioKind=connection_refused reason=io"},
      {{WsErrorCategory::Tls, "x", 0, "m"}, "reason=tls"},
      {{WsErrorCategory::Capacity, "x", 0, "m"}, "reason=capacity"},
      {{WsErrorCategory::Protocol, "x", 0, "m"}, "reason=protocol"},
      {{WsErrorCategory::WriteBufferFull, "x", 0, "m"}, "reason=write_buffer_full"},
      {{WsErrorCategory::Utf8, "x", 0, "m"}, "reason=utf8"},
      {{WsErrorCategory::AttackAttempt, "x", 0, "m"}, "reason=attack_attempt"},
      {{WsErrorCategory::Url, "x", 0, "m"}, "reason=url"},
      {{WsErrorCategory::HttpStatus, "x", 401, "m"}, "httpStatus=401 reason=http_status"},
      {{WsErrorCategory::HttpFormat, "x", 0, "m"}, "reason=http_format"},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_line(websocket_error_fields(c.error)), c.fields);
}

TEST(IoKindWord, NamesTheListedKindsAndOtherForTheRest) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "not_found"},
      {EACCES, "permission_denied"},
      {ECONNREFUSED, "connection_refused"},
      {ECONNRESET, "connection_reset"},
      {EHOSTUNREACH, "host_unreachable"},
      {ENETUNREACH, "network_unreachable"},
      {ECONNABORTED, "connection_aborted"},
      {ENOTCONN, "not_connected"},
      {EADDRINUSE, "address_in_use"},
      {EADDRNOTAVAIL, "address_not_available"},
      {ENETDOWN, "network_down"},
      {EPIPE, "broken_pipe"},
      {EEXIST, "already_exists"},
      {EAGAIN, "would_block"},
      {EINVAL, "invalid_input"},
      {ETIMEDOUT, "timed_out"},
      {EINTR, "interrupted"},
      {ENOMEM, "out_of_memory"},
      {ENOSPC, "other"},
      {EISDIR, "other"},
      {EROFS, "other"},
      {0, "other"},
      {99999, "other"},
  };
  for (const auto& [value, word] : cases) EXPECT_EQ(io_kind_word(value), word) << value;
}

TEST(ClassifyError, SortsTheLayersErrorsIntoCategories) {
  namespace websocket = boost::beast::websocket;
  namespace http = boost::beast::http;
  using boost::system::error_code;
  struct Case {
    error_code error;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {websocket::error::closed, "reason=connection_closed"},
      {websocket::error::message_too_big, "reason=capacity"},
      {websocket::error::bad_frame_payload, "reason=utf8"},
      {websocket::error::bad_opcode, "reason=protocol"},
      {websocket::error::bad_sec_accept, "reason=protocol"},
      {http::error::bad_version, "reason=http_format"},
      {http::error::end_of_stream, "ioKind=unexpected_eof reason=io"},
      {boost::asio::error::eof, "ioKind=unexpected_eof reason=io"},
      {boost::asio::error::connection_refused, "ioKind=connection_refused reason=io"},
      {boost::asio::error::connection_reset, "ioKind=connection_reset reason=io"},
      {boost::asio::error::timed_out, "ioKind=timed_out reason=io"},
      {error_code(ENOSPC, boost::system::system_category()), "ioKind=other reason=io"},
      {boost::asio::error::host_not_found, "ioKind=other reason=io"},
      {boost::asio::ssl::error::stream_truncated, "reason=tls"},
      {error_code(336134278, boost::asio::error::get_ssl_category()), "reason=tls"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fields_line(websocket_error_fields(classify_error(c.error))), c.fields) << c.error.message();
}

}  // namespace
}  // namespace brisel::realtime::client

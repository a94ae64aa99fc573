// The local service's own behaviour, over real loopback connections with a small Beast
// client: the sign-in and token model, scripting, the request log, the realtime WebSocket
// and TLS. The client helpers' integration tests exercise it much further.
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "devservice/service.hpp"
#include "notifications/native.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"
#include "support/url.hpp"
#include "wire/records.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using brisel::devservice::Fault;
using brisel::devservice::Hold;
using brisel::devservice::Options;
using brisel::devservice::RefreshTokenState;
using brisel::devservice::ScriptedAnswer;
using brisel::devservice::Service;

// A copy of the answer that outlives its connection and buffer. Looking up a field that was not
// sent gives an empty string, which the tests use to show that no cookie was set.
struct Reply {
  unsigned status = 0;
  std::string body;
  http::fields headers;
};

// Tests fill this by position, as in {"POST", path, body, headers}, so the order of the members is
// part of how it is used. Members left out keep their defaults.
struct Request {
  std::string method = "GET";
  std::string target{};
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// The base must be a URL that parses, because the result is used without a test. A URL for which
// no port can be told gives 0.
std::uint16_t port_of(const std::string& base) {
  const auto url = brisel::support::parse_url(base);
  return url->effective_port().value_or(0);
}

// One request on a fresh connection; none when the connection failed or closed early.
template <class Stream>
std::optional<Reply> exchange_on(Stream& stream, const Request& r) {
  // 11 is how Beast writes HTTP/1.1.
  http::request<http::string_body> request{http::string_to_verb(r.method), r.target, 11};
  request.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a header listed twice goes out once with its last
  // value, and a Host given by the caller replaces the one above.
  for (const auto& [name, value] : r.headers) request.set(name, value);
  if (!r.body.empty()) {
    // This comes after the caller's headers and wins over them: a request with a body is labelled
    // JSON, the form text sent to /login included.
    request.set(http::field::content_type, "application/json");
    request.body() = r.body;
  }
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  request.prepare_payload();
  beast::error_code ec;
  http::write(stream, request, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Reads one whole message. A connection that ends before the message is complete gives an error
  // here, which is what the fault tests see as an empty result.
  http::read(stream, buffer, response, ec);
  if (ec) return std::nullopt;
  // result_int keeps the number as it was received, also for a code Beast has no name for, such as
  // the 299 that one test scripts.
  return Reply{response.result_int(), response.body(), response.base()};
}

// Blocks until the answer or the end of the connection, with no time limit, so tests that hold or
// hang a request call it from another thread. The calls are synchronous, hence the io_context is
// not run. The socket closes on return, and a redirect is handed back as it is, not followed.
std::optional<Reply> send(const std::string& base, const Request& r) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_of(base)), ec);
  if (ec) return std::nullopt;
  return exchange_on(socket, r);
}

// The context trusts ca_pem alone, as the system's certificates are not loaded. A failed handshake
// gives the same empty result as a failed connection, so a test that must tell them apart does the
// handshake itself.
std::optional<Reply> send_tls(const std::string& base, const std::string& ca_pem, const Request& r) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(ca_pem));
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<tcp::socket> stream(io, context);
  // Given an address, this compares it with the IP entries of the certificate, not with its DNS
  // names. It must be set before the handshake, which is when the check runs.
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  beast::error_code ec;
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_of(base)), ec);
  if (ec) return std::nullopt;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return std::nullopt;
  return exchange_on(stream, r);
}

brisel::support::json::Json parse(const std::string& text) {
  return brisel::support::json::Json::parse(text);
}

// The S256 method of PKCE: the challenge is the base64url text of the verifier's SHA-256 digest.
// The client sends the challenge first and shows the verifier at the exchange.
std::string challenge_of(std::string_view verifier) {
  return brisel::support::base64url_encode(brisel::support::sha256(verifier));
}

std::string bearer(const std::string& token) {
  return "Bearer " + token;
}

// GoogleTest builds a new fixture for each test, so no token, scripted answer or logged request
// passes from one test to the next.
class DevService : public ::testing::Test {
 protected:
  Service service;
  // Must stay below service, since members are initialised in order and this one calls it. With a
  // single organisation the user's tokens work at once; SeveralOrganisationsRequireASelection
  // shows what happens with two.
  brisel::devservice::SeededUser user = service.add_user({"ada@brisel.test", "Ada", {"Org A"}});

  std::optional<Reply> api(Request r) { return send(service.api_base_url(), r); }
  std::optional<Reply> web(Request r) { return send(service.web_app_url(), r); }

  // The access token must be valid, because the reply is read without checking its status. A
  // ticket opens one WebSocket, so each connection that is to succeed needs its own call.
  std::string ticket_for(const std::string& access) {
    const auto reply = api({"POST", "/api/v1/realtime/session", "", {{"Authorization", bearer(access)}}});
    return parse(reply->body)["ticket"].get<std::string>();
  }
};

TEST_F(DevService, SignInExchangeRefreshAndLogoutFollowTheTokenModel) {
  const std::string verifier = "verifier-0123456789-0123456789-0123456789";
  // Stands where the user's approval on the web page would be. The exchange must then repeat this
  // state and nonce and present the verifier whose digest was given here.
  const auto grant = service.approve_desktop_authorization(user.user_id, "state-1", "nonce-1", challenge_of(verifier));
  // The values are put into the JSON text without escaping, so they must not contain quotes or
  // backslashes.
  const auto exchanged =
      api({"POST", "/api/v1/auth/desktop/exchange",
           R"({"grant":")" + grant + R"(","state":"state-1","deviceNonce":"nonce-1","codeVerifier":")" + verifier +
               R"(","deviceId":"d","devicePlatform":"macos","appVersion":"0.1.6"})"});
  ASSERT_TRUE(exchanged);
  ASSERT_EQ(exchanged->status, 200u) << exchanged->body;
  const auto tokens = parse(exchanged->body);
  EXPECT_EQ(tokens["session"]["identity"]["email"], "ada@brisel.test");
  EXPECT_EQ(tokens["session"]["organizationId"], user.organization_ids.at(0));
  const auto access = tokens["accessToken"].get<std::string>();
  const auto refresh = tokens["refreshToken"].get<std::string>();

  const auto state = api({"GET", "/api/v1/me/desktop-state", "", {{"Authorization", bearer(access)}}});
  ASSERT_EQ(state->status, 200u);
  EXPECT_EQ(parse(state->body)["memberId"], user.member_ids.at(0));

  const auto rotated = api({"POST", "/api/v1/auth/desktop/refresh", R"({"refreshToken":")" + refresh + R"("})"});
  ASSERT_EQ(rotated->status, 200u);
  const auto next_refresh = parse(rotated->body)["refreshToken"].get<std::string>();
  EXPECT_NE(next_refresh, refresh);
  // The used token is remembered as rotated and not forgotten, which lets the service tell a token
  // that comes back from one it does not know.
  EXPECT_EQ(service.refresh_token_state(refresh), RefreshTokenState::Rotated);

  EXPECT_EQ(api({"POST", "/api/v1/auth/desktop/logout", R"({"refreshToken":")" + next_refresh + R"("})"})->status,
            204u);
  EXPECT_EQ(service.refresh_token_state(next_refresh), RefreshTokenState::Revoked);
  // A well-formed request with a revoked token gets 401; the 400 is for bodies that cannot be used
  // at all, as MalformedRequestBodiesGetA400 checks.
  const auto refused = api({"POST", "/api/v1/auth/desktop/refresh", R"({"refreshToken":")" + next_refresh + R"("})"});
  EXPECT_EQ(refused->status, 401u);
}

TEST_F(DevService, ExchangeRefusesAWrongProofAndSpendsTheGrant) {
  const std::string verifier = "right-verifier-0123456789-0123456789-012";
  const auto grant = service.approve_desktop_authorization(user.user_id, "s", "n", challenge_of(verifier));
  const auto body = [&](std::string_view state, std::string_view proof) {
    return R"({"grant":")" + grant + R"(","state":")" + std::string(state) + R"(","deviceNonce":"n","codeVerifier":")" +
           std::string(proof) + R"("})";
  };
  // State and nonce are right here, so the verifier is the one thing that can fail.
  const auto wrong = api({"POST", "/api/v1/auth/desktop/exchange", body("s", "wrong-verifier")});
  EXPECT_EQ(wrong->status, 400u);
  EXPECT_EQ(parse(wrong->body)["code"], "pkce_mismatch");
  // The right verifier now fails as well, and with another code: the first attempt has used up the
  // grant.
  const auto again = api({"POST", "/api/v1/auth/desktop/exchange", body("s", verifier)});
  EXPECT_EQ(parse(again->body)["code"], "invalid_grant");
}

TEST_F(DevService, MalformedRequestBodiesGetA400) {
  // The first two bodies are not complete JSON. The others parse or nearly do, but hold a repeated
  // key, a null, a number, or an array where an object belongs.
  for (const std::string body : {"", "{", R"({"refreshToken":"a","refreshToken":"b"})", R"({"refreshToken":null})",
                                 R"({"refreshToken":5})", "[]"}) {
    const auto reply = api({"POST", "/api/v1/auth/desktop/refresh", body});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u) << body;
  }
}

TEST_F(DevService, ScriptedAnswersComeFirstInOrderThenTheModel) {
  const auto tokens = service.issue_tokens(user.user_id);
  const std::string path = "/api/v1/me/desktop-state";
  // The repeated key would not survive parsing and writing out again, so comparing the text below
  // shows that a scripted body is sent unchanged.
  service.script("GET", path, ScriptedAnswer::json(299, R"({"a":1,"a":2})"));
  ScriptedAnswer html;
  html.status = 503;
  html.body = "<html>busy</html>";
  html.headers = {{"Content-Type", "text/html"}, {"X-Trace", "one"}};
  service.script("GET", path, html);
  service.fail_unauthorized("GET", path);
  EXPECT_EQ(service.scripted_pending("GET", path), 3u);

  // The token is valid throughout, so the 401 comes from the script and not from the model. The
  // four calls give 299, 503, 401 and, with the queue empty, the model's 200.
  const Request get{"GET", path, "", {{"Authorization", bearer(tokens.access_token)}}};
  const auto first = api(get);
  EXPECT_EQ(first->status, 299u);
  EXPECT_EQ(first->body, R"({"a":1,"a":2})");
  const auto second = api(get);
  EXPECT_EQ(second->status, 503u);
  EXPECT_EQ(second->headers["X-Trace"], "one");
  EXPECT_EQ(api(get)->status, 401u);
  EXPECT_EQ(api(get)->status, 200u);
}

TEST_F(DevService, TheLogKeepsTheRawTargetHeadersAndBody) {
  const auto tokens = service.issue_tokens(user.user_id);
  // The id holds a space and a slash, so it travels as a%20b%2Fc. The service has to split the
  // path before it decodes it; the other way round, %2F would start a new segment and the call
  // would not be found.
  const auto call = service.ring(user.user_id, {"a b/c", "channel-1", "Bob", "audio"}, false);
  const auto reply =
      api({"POST", "/api/v1/calls/a%20b%2Fc/accept", "", {{"Authorization", bearer(tokens.access_token)}}});
  EXPECT_EQ(reply->status, 204u);
  EXPECT_EQ(service.call_state(call), brisel::devservice::CallState::Accepted);

  const auto logged = service.requests_to("POST", "/api/v1/calls/a%20b%2Fc/accept");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/api/v1/calls/a%20b%2Fc/accept");
  // The name is asked for in lower case here and with a capital below: header names are matched
  // without regard to case.
  EXPECT_EQ(logged[0].header("authorization"), bearer(tokens.access_token));
  EXPECT_EQ(logged[0].header_count("Authorization"), 1u);
  // Decoded, the segment is the id "../accept". It is looked up as a call id, which no call has,
  // and is not resolved as a path.
  EXPECT_EQ(
      api({"POST", "/api/v1/calls/..%2Faccept/accept", "", {{"Authorization", bearer(tokens.access_token)}}})->status,
      404u);
}

TEST_F(DevService, AHeldRequestWaitsForItsRelease) {
  auto gate = std::make_shared<Hold>();
  service.script("POST", "/api/v1/auth/desktop/refresh", ScriptedAnswer::held(gate));
  const auto refresh = service.mint_refresh_token(user.user_id);
  // The request needs a thread of its own, because api blocks until the gate is released.
  auto reply = std::async(std::launch::async, [&] {
    return api({"POST", "/api/v1/auth/desktop/refresh", R"({"refreshToken":")" + refresh + R"("})"});
  });
  // Without this wait the check below could run before the request had reached the service, and an
  // unfinished reply would say nothing about the hold.
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);
  gate->release();
  // The script gave no status, so the 200 is the model's own answer, delivered after the release.
  EXPECT_EQ(reply.get()->status, 200u);
}

TEST_F(DevService, FaultsEndTheConnectionWithoutAnAnswer) {
  for (const auto fault : {Fault::Close, Fault::Reset}) {
    // A scripted answer serves one request, so each round queues its own. "*" matches the GET, the
    // query is left out of the match, and the fault comes before the missing token could be
    // refused.
    service.script("*", "/api/v1/notifications", ScriptedAnswer::failing(fault));
    EXPECT_FALSE(api({"GET", "/api/v1/notifications?limit=10"})) << static_cast<int>(fault);
  }
}

TEST(DevServiceLifetime, StoppingWithAHangingRequestEndsTheClient) {
  // Held by pointer so that the test can destroy the service while a client is still waiting for
  // it.
  auto service = std::make_unique<Service>();
  service->script("GET", "/api/v1/me/desktop-state", ScriptedAnswer::failing(Fault::Hang));
  // The address is copied into the lambda before the thread starts, so the thread does not touch
  // the service that is destroyed below.
  auto reply = std::async(std::launch::async, [base = service->api_base_url()] {
    return send(base, {"GET", "/api/v1/me/desktop-state"});
  });
  // Makes sure the request is in the service's hands before the service goes. Otherwise the client
  // might fail to connect at all, and the empty reply would pass for the wrong reason.
  ASSERT_TRUE(service->wait_for_requests("GET", "/api/v1/me/desktop-state", 1, 5s));
  service.reset();
  // Returns just when the client has been let go; a connection left open by the destructor would
  // block here.
  EXPECT_FALSE(reply.get());
}

TEST_F(DevService, NotificationsAnswerNewestFirstWithACursorWhenMoreRemain) {
  const auto tokens = service.issue_tokens(user.user_id);
  // Adds n0, n1 and n2 in that order. With a limit of 2 the page holds n2 and n1, and n0 is left
  // over, hence the cursor.
  for (int i = 0; i < 3; ++i) service.add_notification(user.user_id, {.id = "n" + std::to_string(i)}, false);
  const auto reply =
      api({"GET", "/api/v1/notifications?limit=2", "", {{"Authorization", bearer(tokens.access_token)}}});
  const auto body = parse(reply->body);
  ASSERT_EQ(body["notifications"].size(), 2u);
  EXPECT_EQ(body["notifications"][0]["id"], "n2");
  EXPECT_TRUE(body.contains("nextCursor"));
}

TEST_F(DevService, SeveralOrganisationsRequireASelection) {
  const auto multi = service.add_user({"multi@brisel.test", "", {"One", "Two"}});
  const auto tokens = service.issue_tokens(multi.user_id);
  const auto auth = std::pair<std::string, std::string>{"Authorization", bearer(tokens.access_token)};
  const auto before = api({"GET", "/api/v1/me/desktop-state", "", {auth}});
  // The token itself is accepted, so this is 403 and not 401: what is missing is the choice
  // between the two organisations.
  EXPECT_EQ(before->status, 403u);
  EXPECT_EQ(parse(before->body)["code"], "organization_required");
  // Takes the second organisation, so that a service which merely fell back to the first would be
  // noticed below. The answer brings a new access token, and that one carries the choice.
  const auto selected = api({"POST",
                             "/api/v1/auth/organization/select",
                             R"({"organizationId":")" + multi.organization_ids[1] + R"("})",
                             {auth}});
  ASSERT_EQ(selected->status, 200u);
  const auto access = parse(selected->body)["accessToken"].get<std::string>();
  const auto after = api({"GET", "/api/v1/me/desktop-state", "", {{"Authorization", bearer(access)}}});
  EXPECT_EQ(parse(after->body)["organizationId"], multi.organization_ids[1]);
}

// ---- web application ------------------------------------------------------------------

TEST_F(DevService, TheAuthorisationPageAsksForTheWebSignInFirst) {
  const auto reply = web({"GET", "/desktop/authorize?state=s&device_nonce=n&code_challenge=c"});
  EXPECT_EQ(reply->status, 303u);
  const auto location = std::string(reply->headers[http::field::location]);
  // The whole original target travels in next, encoded as one value: "/" becomes %2F, "?" becomes
  // %3F and "=" becomes %3D. Unencoded, its further parameters would be read as belonging to
  // /login.
  EXPECT_TRUE(location.starts_with("/login?next=%2Fdesktop%2Fauthorize%3Fstate%3Ds")) << location;
}

TEST_F(DevService, ApprovalGivesTheCallbackLinkOnlyToTheWebOrigin) {
  const auto signed_in = web({"POST", "/login", "email=ada%40brisel.test&next=%2Fdashboard"});
  ASSERT_EQ(signed_in->status, 303u);
  const auto cookie = std::string(signed_in->headers[http::field::set_cookie]);
  // Set-Cookie has attributes after the first ";", while the Cookie header takes just the pair:
  // "a=b; Path=/" becomes "a=b". With no ";" the whole text is kept.
  const auto session = cookie.substr(0, cookie.find(';'));
  const std::string body = R"({"state":"st","deviceNonce":"dn","codeChallenge":")" + challenge_of("v") + R"("})";
  // Cookie and body are the same as in the approved request below, so the Origin alone decides.
  // The later success also shows that a refused attempt does not use up the session.
  const auto foreign =
      web({"POST", "/desktop/authorize/approve", body, {{"Cookie", session}, {"Origin", "http://evil"}}});
  EXPECT_EQ(foreign->status, 403u);
  const auto approved =
      web({"POST", "/desktop/authorize/approve", body, {{"Cookie", session}, {"Origin", service.web_app_url()}}});
  ASSERT_EQ(approved->status, 200u);
  const auto callback = parse(approved->body)["callback"].get<std::string>();
  EXPECT_TRUE(callback.starts_with("brisel-work://auth/callback?grant=")) << callback;
  EXPECT_TRUE(callback.ends_with("&state=st")) << callback;

  EXPECT_EQ(web({"POST", "/api/v1/auth/logout", "", {{"Cookie", session}}})->status, 204u);
  // The cookie still has its old value, but its session has ended, so the page redirects as it
  // does for a visitor who is not signed in.
  EXPECT_EQ(web({"GET", "/dashboard", "", {{"Cookie", session}}})->status, 303u);
}

TEST_F(DevService, FailurePagesLeadBackToTheHomePage) {
  const auto signed_in = web({"POST", "/login", "email=ada%40brisel.test"});
  const auto cookie = std::string(signed_in->headers[http::field::set_cookie]);
  // The two error pages are regular pages and answer 200. The last target lacks the nonce and the
  // challenge, so it is a bad request, yet it must offer the same way back.
  const std::vector<std::pair<std::string, unsigned>> pages = {
      {"/desktop/authorize?desktop_error=callback", 200u},
      {"/desktop/authorize?desktop_error=secure_storage", 200u},
      {"/desktop/authorize?state=s", 400u},
  };
  for (const auto& [target, status] : pages) {
    // The cookie is needed to reach these pages: without a session the authorisation page
    // redirects to /login.
    const auto reply = web({"GET", target, "", {{"Cookie", cookie.substr(0, cookie.find(';'))}}});
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, status) << target;
    EXPECT_NE(reply->body.find(R"(<a id="home" href="/">Back to Brisel Work</a>)"), std::string::npos) << target;
  }
}

// ---- realtime WebSocket ----------------------------------------------------------------

struct WsClient {
  // Declared before ws, which keeps a reference to it: it has to be built first and destroyed
  // last. It is not run, as the calls below are synchronous.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::size_t pongs = 0;

  // The handshake's HTTP status: 101 when upgraded.
  unsigned connect(const Service& service, const std::string& ticket, const std::string& origin) {
    // A failure of the TCP connection throws here. A refused upgrade, on the other hand, is an
    // expected result and comes back as a status.
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.api_port()));
    // The decorator is applied while the upgrade request is built, so it must be set before the
    // handshake.
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
    // Beast calls this from inside a read, so a pong is counted once a later read passes over it
    // and not when it arrives.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    websocket::response_type response;
    beast::error_code ec;
    // A refusal sets ec, which is left alone on purpose: the status in response tells the caller
    // more.
    ws.handshake(response, "127.0.0.1", "/api/v1/realtime/ws?ticket=" + brisel::support::form_encode(ticket), ec);
    return response.result_int();
  }
  // Waits for one whole message with no time limit, so a test calls it when a message or the end
  // of the connection is due. After an empty result, ws.reason() holds the close code if a close
  // frame came.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
};

TEST_F(DevService, TicketsOpenTheWebSocketOnceAndOnlyFromTheWebOrigin) {
  const auto tokens = service.issue_tokens(user.user_id);
  const auto ticket = ticket_for(tokens.access_token);
  WsClient foreign;
  // The refusal must not spend the ticket, because the next client opens its connection with the
  // same one.
  EXPECT_EQ(foreign.connect(service, ticket, "http://evil.example"), 403u);
  WsClient first;
  EXPECT_EQ(first.connect(service, ticket, service.web_app_url()), 101u);
  WsClient second;
  EXPECT_EQ(second.connect(service, ticket, service.web_app_url()), 401u);
  // first is still in scope and open; the two refused clients must not be counted.
  EXPECT_EQ(service.ws_open_count(), 1u);
}

TEST_F(DevService, FramesGoBothWaysAndCloseCarriesItsCode) {
  const auto tokens = service.issue_tokens(user.user_id);
  WsClient client;
  ASSERT_EQ(client.connect(service, ticket_for(tokens.access_token), service.web_app_url()), 101u);
  // The service speaks first. Each test that looks at later messages has to take "ready" off the
  // connection, or its reads would be one message behind.
  EXPECT_EQ(parse(client.read().value())["type"], "ready");

  client.ws.write(asio::buffer(std::string(R"({"type":"ping","id":"native-1"})")));
  // A finished write says that the text was sent, not that the service has read it, so the log is
  // looked at after a wait.
  ASSERT_TRUE(service.wait_for_ws_texts(1, 5s));
  EXPECT_EQ(service.ws_received_texts().at(0), R"({"type":"ping","id":"native-1"})");
  // The heartbeat is answered with its id.
  EXPECT_EQ(client.read(), R"({"id":"native-1","type":"pong"})");

  service.add_notification(user.user_id, {.id = "n-1", .title = "Hello"});
  const auto pushed = parse(client.read().value());
  EXPECT_EQ(pushed["type"], "notification.created");
  EXPECT_EQ(pushed["data"]["payload"]["notificationId"], "n-1");

  // The result is the number of connections reached. The text goes out as given, which lets tests
  // send a client something that is not JSON.
  EXPECT_EQ(service.ws_push("not json"), 1u);
  EXPECT_EQ(client.read(), "not json");

  EXPECT_EQ(service.ws_close(4001, "bye"), 1u);
  EXPECT_FALSE(client.read());
  // The code is known once a read has met the close frame, so this has to follow the failed read
  // above.
  EXPECT_EQ(client.ws.reason().code, 4001);
  // The service drops the connection in its own time, so the count is polled and not read once.
  EXPECT_TRUE(service.wait_until([&] { return service.ws_open_count() == 0; }, 5s));
}

TEST_F(DevService, ServerPingsAreAnsweredAndASilentServerAnswersNothing) {
  const auto tokens = service.issue_tokens(user.user_id);
  WsClient client;
  ASSERT_EQ(client.connect(service, ticket_for(tokens.access_token), service.web_app_url()), 101u);
  ASSERT_TRUE(client.read());  // ready

  client.ws.ping({});
  // The push must not overtake the ping: only once the service has counted the ping is its pong
  // sure to be ahead of the next text.
  ASSERT_TRUE(service.wait_until([&] { return service.ws_connections().at(0).pings_received == 1; }, 5s));
  // Gives read something to return. The pong comes before it on the connection and is counted on
  // the way; with no text after it, read would go on waiting.
  service.ws_push("after-ping");
  EXPECT_EQ(client.read(), "after-ping");
  EXPECT_EQ(client.pongs, 1u);

  service.ws_set_silent(true);
  client.ws.write(asio::buffer(std::string("while-silent")));
  // Proving that nothing arrives needs a short wait; it is bounded and small.
  EXPECT_FALSE(service.wait_for_ws_texts(1, 100ms));
  service.ws_set_silent(false);
  // Nothing was written again, so the text that now arrives is the one sent during the silence: it
  // was held back, not lost.
  EXPECT_TRUE(service.wait_for_ws_texts(1, 5s));

  service.ws_end_tcp();
  EXPECT_FALSE(client.read());
}

TEST_F(DevService, AResetEndsTheSocketWithoutACloseFrame) {
  const auto tokens = service.issue_tokens(user.user_id);
  WsClient client;
  ASSERT_EQ(client.connect(service, ticket_for(tokens.access_token), service.web_app_url()), 101u);
  ASSERT_TRUE(client.read());  // ready
  EXPECT_EQ(service.ws_reset_tcp(), 1u);
  EXPECT_FALSE(client.read());
  // 1000 is the code of a normal closure. A reset brings no close frame, so no such code may be
  // reported.
  EXPECT_NE(client.ws.reason().code, 1000);
  EXPECT_TRUE(service.wait_until([&] { return service.ws_open_count() == 0; }, 5s));
}

TEST_F(DevService, AScriptedAnswerRefusesTheUpgrade) {
  const auto tokens = service.issue_tokens(user.user_id);
  service.script("GET", "/api/v1/realtime/ws", ScriptedAnswer::error(503, "unavailable", "try later"));
  WsClient client;
  // Ticket and origin are both good, so the 503 is the scripted answer. The script names the path
  // without its query and still matches.
  EXPECT_EQ(client.connect(service, ticket_for(tokens.access_token), service.web_app_url()), 503u);
}

TEST_F(DevService, ExpiredAccessTokensAreRefusedUntilARefresh) {
  const auto tokens = service.issue_tokens(user.user_id);
  const Request get{"GET", "/api/v1/me/desktop-state", "", {{"Authorization", bearer(tokens.access_token)}}};
  EXPECT_EQ(api(get)->status, 200u);
  // Ends the life of the access tokens at once in place of waiting for it. The very same request
  // gives 200 before and 401 after, while the refresh token stays usable.
  service.expire_access_tokens();
  EXPECT_EQ(api(get)->status, 401u);
  const auto refreshed =
      api({"POST", "/api/v1/auth/desktop/refresh", R"({"refreshToken":")" + tokens.refresh_token + R"("})"});
  const auto access = parse(refreshed->body)["accessToken"].get<std::string>();
  EXPECT_EQ(api({"GET", "/api/v1/me/desktop-state", "", {{"Authorization", bearer(access)}}})->status, 200u);
}

TEST_F(DevService, StatusWritesChangeTheStateAndTellTheRealtimeLink) {
  const auto tokens = service.issue_tokens(user.user_id);
  const auto auth = std::pair<std::string, std::string>{"Authorization", bearer(tokens.access_token)};
  WsClient client;
  ASSERT_EQ(client.connect(service, ticket_for(tokens.access_token), service.web_app_url()), 101u);
  ASSERT_TRUE(client.read());  // ready

  EXPECT_EQ(
      api({"PUT", "/api/v1/status/realtime", R"({"bucket":"off","reason":"Set from Brisel Work desktop"})", {auth}})
          ->status,
      204u);
  EXPECT_EQ(service.desktop_state(user.user_id).bucket, "off");
  EXPECT_TRUE(service.desktop_state(user.user_id).override_active);
  // The write went over HTTP and the news comes over the WebSocket, which was opened beforehand so
  // that it could receive it.
  const auto update = parse(client.read().value());
  EXPECT_EQ(update["type"], "member.status.updated");
  EXPECT_EQ(update["data"]["payload"]["memberId"], user.member_ids.at(0));

  // A bucket the service does not know is refused. The override from the first write is then
  // removed by the DELETE, which needs no body.
  EXPECT_EQ(api({"PUT", "/api/v1/status/realtime", R"({"bucket":"asleep"})", {auth}})->status, 400u);
  EXPECT_EQ(api({"DELETE", "/api/v1/status/realtime", "", {auth}})->status, 204u);
  EXPECT_FALSE(service.desktop_state(user.user_id).override_active);
}

TEST(DevServiceWeb, TheHomePageButtonsPushACallThatTheApiAnswers) {
  Options options;
  // The button's push follows its 202 answer after a delay; at zero the test does not have to sit
  // through it.
  options.web_push_delay = 0ms;
  Service service(options);
  const auto user = service.add_user({"web@brisel.test", "", {"Org"}});
  const auto tokens = service.issue_tokens(user.user_id);
  const auto ticket = send(service.api_base_url(),
                           {"POST", "/api/v1/realtime/session", "", {{"Authorization", bearer(tokens.access_token)}}});
  WsClient client;
  ASSERT_EQ(client.connect(service, parse(ticket->body)["ticket"].get<std::string>(), service.web_app_url()), 101u);
  ASSERT_TRUE(client.read());  // ready

  const auto signed_in = send(service.web_app_url(), {"POST", "/login", "email=web%40brisel.test"});
  const auto cookie = std::string(signed_in->headers[http::field::set_cookie]);
  const auto session = cookie.substr(0, cookie.find(';'));
  // The push routes are called as the page would call them, with the web session's cookie and the
  // web application's own Origin.
  EXPECT_EQ(send(service.web_app_url(),
                 {"POST", "/dev/push/call", "", {{"Cookie", session}, {"Origin", service.web_app_url()}}})
                ->status,
            202u);
  const auto ringing = parse(client.read().value());
  ASSERT_EQ(ringing["type"], "call.ringing");
  const auto call_id = ringing["data"]["payload"]["callId"].get<std::string>();

  // The id is taken from the pushed frame, so the API's acceptance of it shows that the button and
  // the API work on the same call.
  const auto accept =
      send(service.api_base_url(),
           {"POST", "/api/v1/calls/" + call_id + "/decline", "", {{"Authorization", bearer(tokens.access_token)}}});
  EXPECT_EQ(accept->status, 204u);
  EXPECT_EQ(parse(client.read().value())["type"], "call.declined");
  EXPECT_EQ(service.call_state(call_id), brisel::devservice::CallState::Declined);
}

// The walkthrough's "Push a message" is heard: the desktop's sound policy chimes for what
// the button sends.
TEST(DevServiceWeb, TheHomePageMessageButtonPushesAMessageThatChimes) {
  Options options;
  options.web_push_delay = 0ms;
  Service service(options);
  const auto user = service.add_user({"chime@brisel.test", "", {"Org"}});
  const auto tokens = service.issue_tokens(user.user_id);
  const auto ticket = send(service.api_base_url(),
                           {"POST", "/api/v1/realtime/session", "", {{"Authorization", bearer(tokens.access_token)}}});
  WsClient client;
  ASSERT_EQ(client.connect(service, parse(ticket->body)["ticket"].get<std::string>(), service.web_app_url()), 101u);
  ASSERT_TRUE(client.read());  // ready

  const auto signed_in = send(service.web_app_url(), {"POST", "/login", "email=chime%40brisel.test"});
  const auto cookie = std::string(signed_in->headers[http::field::set_cookie]);
  const auto session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(send(service.web_app_url(),
                 {"POST", "/dev/push/message", "", {{"Cookie", session}, {"Origin", service.web_app_url()}}})
                ->status,
            202u);
  // Kept in a variable because a message can be read once, and the failure notes below quote it.
  const auto text = client.read();
  ASSERT_TRUE(text);
  // Goes through the desktop's own frame reader and notification type and not through plain JSON,
  // so the test fails if either stops understanding what the button sends.
  const auto frame = brisel::wire::read_frame(*text);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->type, "notification.created");
  // get_if gives null when the record holds another kind of frame, hence the check before it is
  // used.
  const auto* created = std::get_if<brisel::wire::NotificationCreatedFrame>(&frame->record);
  ASSERT_NE(created, nullptr);
  ASSERT_TRUE(created->payload) << *text;
  const auto shown = brisel::notifications::DesktopNotification::from_payload(*created->payload);
  EXPECT_TRUE(shown.audible) << *text;
  EXPECT_EQ(shown.kind, "dm_received");
}

TEST(DevServiceLifetime, StoppingWithASilentWebSocketEndsTheClient) {
  auto service = std::make_unique<Service>();
  const auto user = service->add_user({"quiet@brisel.test", "", {"Org"}});
  const auto tokens = service->issue_tokens(user.user_id);
  const auto ticket = send(service->api_base_url(),
                           {"POST", "/api/v1/realtime/session", "", {{"Authorization", bearer(tokens.access_token)}}});
  WsClient client;
  ASSERT_EQ(client.connect(*service, parse(ticket->body)["ticket"].get<std::string>(), service->web_app_url()), 101u);
  // Takes "ready" off the connection. Left unread, it would be what the last read returns, and the
  // test would fail although the connection had ended.
  ASSERT_TRUE(client.read());
  service->ws_set_silent(true);
  // Leaves a text that the silent service has not taken in, so the shutdown has to end a
  // connection with unread input.
  client.ws.write(asio::buffer(std::string("unheard")));
  service.reset();
  EXPECT_FALSE(client.read());
}

// ---- TLS -------------------------------------------------------------------------------

TEST(DevServiceTls, ServesHttpsAndWssWithTheGeneratedCertificate) {
  Options options;
  options.tls = true;
  Service service(options);
  EXPECT_TRUE(service.api_base_url().starts_with("https://"));
  EXPECT_TRUE(service.ws_base_url().starts_with("wss://"));
  EXPECT_FALSE(service.ca_file().empty());

  const auto user = service.add_user({"tls@brisel.test", "", {"Org"}});
  const auto tokens = service.issue_tokens(user.user_id);
  // One request with two uses: it shows that HTTPS works with the service's CA, and its ticket
  // opens the WebSocket at the end of the test.
  const auto reply =
      send_tls(service.api_base_url(), service.ca_pem(),
               {"POST", "/api/v1/realtime/session", "", {{"Authorization", bearer(tokens.access_token)}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);

  // Without the test CA the handshake fails.
  asio::io_context io;
  ssl::context untrusting(ssl::context::tls_client);
  // Verification has to be asked for, since a client context does not check the certificate by
  // default. No authority is added, so no chain can be accepted.
  untrusting.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<tcp::socket> stream(io, untrusting);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.api_port()));
  beast::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  EXPECT_TRUE(ec);

  // WSS with the ticket.
  ssl::context context(ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(service.ca_pem()));
  context.set_verify_mode(ssl::verify_peer);
  // Three layers, opened from the inside out: first TCP, then TLS on the next layer, then the
  // WebSocket upgrade. Each handshake runs over the one before it.
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, context);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.api_port()));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(http::field::origin, service.web_app_url()); }));
  ws.handshake("127.0.0.1", "/api/v1/realtime/ws?ticket=" + parse(reply->body)["ticket"].get<std::string>());
  beast::flat_buffer buffer;
  // This form of read throws on an error, so a broken connection ends the test here.
  ws.read(buffer);
  EXPECT_EQ(parse(beast::buffers_to_string(buffer.data()))["type"], "ready");
}

}  // namespace

namespace {

using brisel::test::read_file;

// Cuts the attributes off and leaves name=value, ready for a Cookie header. An answer that set no
// cookie gives an empty string.
std::string session_cookie(const Reply& signed_in) {
  const auto cookie = std::string(signed_in.headers[http::field::set_cookie]);
  return cookie.substr(0, cookie.find(';'));
}

// A successful call rotates the token it was given, so the next refresh has to send the token from
// the answer.
std::optional<Reply> refresh_with(const Service& service, const std::string& token) {
  return send(service.api_base_url(),
              {"POST", "/api/v1/auth/desktop/refresh", R"({"refreshToken":")" + token + R"("})"});
}

}  // namespace

TEST(DevServiceState, ARestartedServiceKnowsItsUsersDevicesAndWebSessions) {
  brisel::test::TempDir dir;
  Options options;
  options.seed_demo = true;
  // The folder "state" is not created by the test: the service has to make it before it can write
  // the file.
  options.state_file = dir.path() / "state" / "state.json";

  // Declared outside the block so that they outlive the first service. The block's end destroys
  // that service, so the second one does not share the state file with a running one.
  std::string rotated, current, session, demo_id, notification;
  {
    Service first(options);
    demo_id = first.demo_user()->user_id;
    // After the next refresh this token is the rotated one and its successor the current one,
    // which gives the saved state one token of each kind.
    rotated = first.issue_tokens(demo_id).refresh_token;
    const auto refreshed = refresh_with(first, rotated);
    ASSERT_EQ(refreshed->status, 200u);
    current = parse(refreshed->body)["refreshToken"].get<std::string>();
    session = session_cookie(*send(first.web_app_url(), {"POST", "/login", "email=demo%40brisel.test"}));
    notification = first.add_notification(demo_id, {}, false);
  }
  const auto saved = read_file(*options.state_file);
  // The cookie is cut after "=", because it is the value that must be absent from the file; its
  // name is no secret.
  for (const auto& secret : {rotated, current, session.substr(session.find('=') + 1)})
    EXPECT_EQ(saved.find(secret), std::string::npos) << "tokens and cookies are kept only as digests";

  Service second(options);
  ASSERT_TRUE(second.demo_user());
  EXPECT_EQ(second.demo_user()->user_id, demo_id) << "the demo user is not seeded twice";
  EXPECT_EQ(second.refresh_token_state(current), RefreshTokenState::Active);
  EXPECT_EQ(second.refresh_token_state(rotated), RefreshTokenState::Rotated);
  const auto refreshed = refresh_with(second, current);
  ASSERT_EQ(refreshed->status, 200u) << refreshed->body;
  EXPECT_EQ(parse(refreshed->body)["session"]["identity"]["id"], demo_id);
  EXPECT_EQ(send(second.web_app_url(), {"GET", "/dashboard", "", {{"Cookie", session}}})->status, 200u);
  const auto access = parse(refreshed->body)["accessToken"].get<std::string>();
  const auto listed =
      send(second.api_base_url(), {"GET", "/api/v1/notifications", "", {{"Authorization", bearer(access)}}});
  EXPECT_NE(listed->body.find(notification), std::string::npos);
  // A rotated token that comes back still ends the device's session, as before the restart.
  EXPECT_EQ(parse(refresh_with(second, rotated)->body)["code"], "refresh_token_reused");
}

TEST(DevServiceState, AnUnusableStateFileIsSetAsideAndTheServiceStartsAfresh) {
  // Four ways to be unusable: text that breaks off, another version number, a refresh token whose
  // device is not listed, and a membership in an organisation that is not listed. The last two
  // parse and have the expected version, so the references between the records must be checked as
  // well.
  const std::vector<std::string> contents = {
      "{",
      R"({"version":2,"organizations":[],"users":[],"devices":[],"refreshTokens":[],"webSessions":[]})",
      R"({"version":1,"organizations":[],"users":[],"devices":[],)"
      R"("refreshTokens":[{"digest":"d","device":"nobody","state":"active","expiresAtMs":0}],"webSessions":[]})",
      R"({"version":1,"organizations":[],"users":[{"id":"u","email":"e","displayName":"n",)"
      R"("memberships":[{"organizationId":"missing","memberId":"m"}],"state":{},"notifications":[]}],)"
      R"("devices":[],"refreshTokens":[],"webSessions":[]})",
  };
  for (const auto& content : contents) {
    // A new folder for each content, so that a file set aside in one round cannot satisfy the
    // check of the next.
    brisel::test::TempDir dir;
    Options options;
    options.seed_demo = true;
    options.state_file = dir.path() / "state.json";
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before the service opens the file.
    std::ofstream(*options.state_file) << content;
    Service service(options);
    EXPECT_TRUE(service.demo_user()) << content;
    // The old content is kept unchanged under another name, so nothing is lost when the service
    // starts afresh.
    EXPECT_EQ(read_file(dir.path() / "state.json.unreadable"), content);
    // The service is still running here, so the new file must have been written by the time it had
    // started and not just when it stops.
    EXPECT_NE(read_file(*options.state_file).find(R"("email":"demo@brisel.test")"), std::string::npos) << content;
  }
}

// What the benchmarks ask of the web application: the same signed-in home page for a bare
// web view as for the application, a report of each load, and a page that scrolls itself.
TEST(DevServiceWeb, BenchmarkPagesSignInTheDemoUserReportLoadsAndScroll) {
  Options options;
  options.seed_demo = true;
  options.web_auto_sign_in = true;
  options.report_page_loads = true;
  options.page_scroll_tick = 2500ms;
  Service service(options);
  // No cookie is sent: the automatic sign-in has to open the session on this first request.
  const auto home = send(service.web_app_url(), {"GET", "/"});
  ASSERT_EQ(home->status, 200u);
  EXPECT_NE(home->body.find("Signed in as <b>demo@brisel.test</b>"), std::string::npos);
  EXPECT_NE(home->body.find("/dev/page-loaded"), std::string::npos);
  // The tick of 2500ms has to turn up in the page's script as the plain number of milliseconds.
  EXPECT_NE(home->body.find("}, 2500); })();"), std::string::npos);
  EXPECT_NE(home->body.find("Earlier message 1000:"), std::string::npos);
  // The session it opened is the demo user's, as a sign-in on the page would give.
  const auto again = send(service.web_app_url(), {"GET", "/dashboard", "", {{"Cookie", session_cookie(*home)}}});
  EXPECT_EQ(again->status, 200u);
  // The session was recognised, so no second one is opened. A field that was not sent reads as
  // empty.
  EXPECT_TRUE(again->headers[http::field::set_cookie].empty());
  EXPECT_EQ(send(service.web_app_url(), {"POST", "/dev/page-loaded"})->status, 204u);
  EXPECT_TRUE(service.wait_for_requests("POST", "/dev/page-loaded", 1, 1000ms));

  // With the default options the same requests show the other side: the home page redirects a
  // visitor without a session, and the report route does not exist.
  Service plain{Options{}};
  EXPECT_EQ(send(plain.web_app_url(), {"GET", "/"})->status, 303u);
  EXPECT_EQ(send(plain.web_app_url(), {"POST", "/dev/page-loaded"})->status, 404u);
}

// The dev build's update host: the API port answers plain HTTP and TLS alike (told apart by
// the first bytes), and the update folder is read at each request, by plain file names only.
TEST(DevServiceUpdates, TheApiPortAlsoAnswersTlsAndServesTheUpdateFolder) {
  brisel::test::TempDir dir;
  const auto updates = dir.path() / "updates";
  std::filesystem::create_directories(updates);
  // This file and the hidden one below do exist, so the 404 answers further down come from a
  // refusal and not from a missing file.
  std::ofstream(dir.path() / "secret.txt") << "outside";
  std::ofstream(updates / ".hidden") << "hidden";
  brisel::devservice::Options o;
  o.api_also_tls = true;
  o.update_dir = updates;
  Service service(o);
  const std::string base = service.api_base_url();
  // Serving TLS as well does not change the advertised address, which stays plain HTTP. send_tls
  // takes just the port from it.
  ASSERT_TRUE(base.starts_with("http://")) << base;
  const std::string ca = service.ca_pem();
  ASSERT_FALSE(ca.empty());

  // Nothing there yet; a package written while the service runs is served at once.
  auto manifest = send_tls(base, ca, {.target = "/manifests/desktop-updater.json"});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 404U);
  // Written through a temporary stream, which closes at once, so the next request finds the
  // complete file.
  std::ofstream(updates / "desktop-updater.json") << R"({"version":"0.2.0"})";
  std::ofstream(updates / "brisel-work-0.2.0-linux-x86_64.tar.gz") << "archive";
  manifest = send_tls(base, ca, {.target = "/manifests/desktop-updater.json"});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200U);
  EXPECT_EQ(manifest->body, R"({"version":"0.2.0"})");
  EXPECT_EQ(manifest->headers[http::field::content_type], "application/json");
  // /manifests/ and /releases/ are two paths to the same folder: both files were written side by
  // side.
  const auto archive = send_tls(base, ca, {.target = "/releases/brisel-work-0.2.0-linux-x86_64.tar.gz"});
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200U);
  EXPECT_EQ(archive->body, "archive");

  // The same port in plain HTTP, the application's API included.
  const auto plain = send(base, {.target = "/manifests/desktop-updater.json"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200U);
  const auto api = send(base, {.method = "POST", .target = "/api/v1/auth/desktop/exchange", .body = "{}"});
  ASSERT_TRUE(api);
  // A 400 shows that the exchange itself looked at the empty object; had the API not been reached
  // on this port, the answer would be 404.
  EXPECT_EQ(api->status, 400U);

  // Only plain names inside the folder.
  for (const char* target : {"/releases/../secret.txt", "/releases/..%2Fsecret.txt", "/releases/.hidden",
                             "/releases/", "/releases/sub/file", "/releases/%2E%2E%2Fsecret.txt", "/updates/secret.txt"}) {
    // Names the target in a failure message, since the checks below are the same for each one.
    SCOPED_TRACE(target);
    // The target is sent exactly as written. A client that tidied "/releases/../" beforehand would
    // not test the service's own handling; %2E%2E%2F is the encoded form of "../".
    const auto refused = send_tls(base, ca, {.target = target});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404U);
    EXPECT_EQ(refused->body.find("outside"), std::string::npos);
  }
}

// The wheel's page: long, and nothing on it moves by itself.
TEST(DevServiceWeb, LongPageForTheWheelScrollsOnlyWhenTurned) {
  Options options;
  options.seed_demo = true;
  options.web_auto_sign_in = true;
  // Asks for the long list without setting a scroll tick, the option the benchmark test uses to
  // make the page move.
  options.long_page = true;
  Service service(options);
  const auto home = send(service.web_app_url(), {"GET", "/"});
  ASSERT_EQ(home->status, 200u);
  EXPECT_NE(home->body.find("Earlier message 1000:"), std::string::npos);
  // The page must be long, as the check above shows, and yet contain no call that scrolls it, or a
  // test of the wheel could not tell whose movement it saw.
  EXPECT_EQ(home->body.find("scrollBy"), std::string::npos);
}

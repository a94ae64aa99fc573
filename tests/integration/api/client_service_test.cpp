// The HTTP client against the local service on loopback: what goes on the wire and how
// every kind of answer comes back.
#include "api/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devservice/service.hpp"

namespace brisel::api {
namespace {

using namespace std::chrono_literals;
using devservice::Fault;
using devservice::Header;
using devservice::ScriptedAnswer;

// Scripts answers into an in-process service, drives ApiClient's coroutines to their end and
// checks two sides: the result the caller gets and the requests the service logged. Answers must
// be scripted before the request runs, and several scripted for one method and path are used up in
// the order they were added. Most tests go through run(), which turns the io_context on the test's
// own thread until the operation is done. ClientTransfers keeps a second io_context turning on a
// background thread instead, so that a test can act while requests are still held, and
// ClientAgainstTlsService puts the same service behind TLS.
class ClientAgainstService : public ::testing::Test {
 protected:
  // The options are passed in at construction because the service is a member; the TLS fixture
  // below switches TLS on this way.
  explicit ClientAgainstService(devservice::Options options = {}) : service_(std::move(options)) {}

  ApiClient make_client(ApiClientOptions options = {}) { return make_client_for(service_.api_base_url(), options); }

  // Takes the base apart from the service's own URL, for tests that need a trailing slash or a
  // port where nobody listens.
  ApiClient make_client_for(const std::string& base, ApiClientOptions options = {}) {
    auto client = ApiClient::create(base, std::move(options));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // Runs one operation to its end on the calling thread. io_.run() returns once the context has no
  // work left, so the future is ready by then and get() does not block; an exception that leaves
  // the coroutine is rethrown there.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(io_, std::move(operation), asio::use_future);
    // A context that ran out of work counts as stopped, and run() would then return at once
    // without touching the new coroutine. The restart is what lets a test call run() more than
    // once.
    io_.restart();
    io_.run();
    return future.get();
  }

  // The one request logged for this method and path.
  devservice::LoggedRequest only_request(std::string_view method, std::string_view path) {
    auto logged = service_.requests_to(method, path);
    EXPECT_EQ(logged.size(), 1u) << method << " " << path;
    // EXPECT_EQ records the failure but does not return, so an empty log has to yield a blank
    // record here; front() on an empty vector would be undefined.
    return logged.empty() ? devservice::LoggedRequest{} : logged.front();
  }

  // Declared before io_ and so destroyed after it: coroutine frames still queued in the context go
  // away while the service exists.
  devservice::Service service_;
  asio::io_context io_;
};

ScriptedAnswer answer(unsigned status, std::string body, std::vector<Header> headers = {}) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// The path that accept_call("call-1") must build; the id in the calls and the one in this constant
// have to stay the same.
constexpr std::string_view kAcceptPath = "/api/v1/calls/call-1/accept";

// Tries both ends of the range as well as common values: 200 is the first success and 299 the
// last. The 204 gets an empty body because that status carries none.
TEST_F(ClientAgainstService, EveryTwoHundredClassStatusIsASuccessAndTheBodyIsNotRead) {
  auto client = make_client();
  client.set_access_token("at");
  for (unsigned status : {200u, 201u, 204u, 299u}) {
    // A body that no record could read: the operation must not look at it.
    service_.script("POST", std::string(kAcceptPath), answer(status, status == 204 ? "" : "not json at all"));
    auto result = run(client.accept_call("call-1"));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(result.has_value()) << status << ": " << result.error().debug_string();
  }
}

// 300 is the first status past the success range. The 302 points at the notifications route, so a
// client that followed it would leave a request in that route's log.
TEST_F(ClientAgainstService, ThreeHundredIsAStatusErrorAndRedirectsAreNotFollowed) {
  auto client = make_client();
  client.set_access_token("at");
  service_.script("POST", std::string(kAcceptPath), answer(300, ""));
  service_.script("GET", std::string(paths::kDesktopState),
                  answer(302, "", {{"Location", service_.api_base_url() + "/api/v1/notifications"}}));

  auto call = run(client.accept_call("call-1"));
  ASSERT_FALSE(call.has_value());
  // With an empty body there is no envelope to read, so both the code and the message are absent.
  EXPECT_EQ(call.error(), ApiError(ApiError::Status{300, std::nullopt, std::nullopt}));

  auto state = run(client.desktop_state());
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().is_status(302));
  // The redirect's target saw no request, which shows that the 302 came back as it was and not as
  // the outcome of a second call.
  EXPECT_TRUE(service_.requests_to("GET", paths::kNotifications).empty());
}

TEST_F(ClientAgainstService, FailedAnswersCarryTheEnvelopeOrNothing) {
  // The expected status lists the number, then the envelope's "code", then its "error" text:
  // {"error":"Not a member","code":"forbidden"} with 403 becomes {403, "forbidden", "Not a
  // member"}.
  struct Case {
    const char* name;
    ScriptedAnswer scripted;
    ApiError::Status expected;
  };
  // A body that is not a proper envelope still leaves the status intact. HTML, an array and an
  // object with the same key twice all give no code; for the repeated key neither "a" nor "b" is
  // picked.
  const std::vector<Case> cases = {
      {"401 empty", answer(401, ""), {401, std::nullopt, std::nullopt}},
      {"403 envelope",
       answer(403, R"({"error":"Not a member","code":"forbidden"})"),
       {403, "forbidden", "Not a member"}},
      {"409 code only",
       answer(409, R"({"code":"organization_required"})"),
       {409, "organization_required", std::nullopt}},
      {"400 empty object", answer(400, "{}"), {400, std::nullopt, std::nullopt}},
      {"502 html",
       answer(502, "<html><body>Bad gateway</body></html>", {{"Content-Type", "text/html"}}),
       {502, std::nullopt, std::nullopt}},
      {"500 key twice", answer(500, R"({"code":"a","code":"b"})"), {500, std::nullopt, std::nullopt}},
      {"503 array", answer(503, R"([{"code":"x"}])"), {503, std::nullopt, std::nullopt}},
  };
  auto client = make_client();
  client.set_access_token("at");
  for (const auto& c : cases) {
    // One answer is scripted per round, just before the request that uses it, so a failing case is
    // named by its own label.
    service_.script("GET", std::string(paths::kDesktopState), c.scripted);
    auto result = run(client.desktop_state());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), ApiError(c.expected)) << c.name << ": " << result.error().debug_string();
  }
}

// The three bad bodies hold a misspelt key, a repeated key and nothing at all. Comparing the whole
// error text proves that "secret-value" does not leak into it.
TEST_F(ClientAgainstService, ATwoHundredWithTheWrongBodyIsADecodeErrorThatDoesNotQuoteIt) {
  auto client = make_client();
  client.set_access_token("at");
  service_.script("POST", std::string(paths::kRealtimeSession), answer(200, R"({"tickets":"secret-value"})"));
  service_.script("POST", std::string(paths::kRealtimeSession),
                  answer(200, R"({"ticket":"secret-value","ticket":"x"})"));
  service_.script("POST", std::string(paths::kRealtimeSession), answer(200, ""));

  // Same order as the bodies scripted above, since the answers are served in that order; moving
  // one list without the other breaks the pairing.
  const std::vector<std::string> expected_texts = {
      "struct RealtimeSession.ticket: missing",
      "struct RealtimeSession: duplicate key",
      "struct RealtimeSession: invalid JSON",
  };
  for (const auto& expected : expected_texts) {
    auto result = run(client.create_realtime_session());
    ASSERT_FALSE(result.has_value()) << expected;
    // decode() returns null for the other kinds of error, so this must stop the test before the
    // text is read through the pointer.
    ASSERT_NE(result.error().decode(), nullptr) << result.error().debug_string();
    EXPECT_EQ(result.error().decode()->text, expected);
  }

  // Unknown members, nested ones included, do not spoil the record, and 299 counts as a success
  // for an operation that reads its body too.
  service_.script("POST", std::string(paths::kRealtimeSession),
                  answer(299, R"({"ticket":"t-1","extra":{"nested":[1,{"a":null}]}})"));
  auto ticket = run(client.create_realtime_session());
  ASSERT_TRUE(ticket.has_value()) << ticket.error().debug_string();
  EXPECT_EQ(*ticket, "t-1");
}

TEST_F(ClientAgainstService, AnOversizedAnswerIsNeverBufferedWhole) {
  auto client = make_client();
  client.set_access_token("at");
  // Well-formed JSON with a ticket of 9 x 1,048,576 = 9,437,184 characters. Only its size can make
  // it fail: without a limit it would decode into a valid ticket.
  const std::string huge = R"({"ticket":")" + std::string(std::size_t{9} << 20, 'x') + R"("})";
  service_.script("POST", std::string(paths::kRealtimeSession), answer(200, huge));
  service_.script("POST", std::string(paths::kRealtimeSession), answer(500, huge));

  auto success = run(client.create_realtime_session());
  ASSERT_FALSE(success.has_value());
  ASSERT_NE(success.error().decode(), nullptr) << success.error().debug_string();
  EXPECT_EQ(success.error().decode()->text, "answer body too large");

  // On an error status the size does not become the error. The caller still learns of the 500,
  // just without code or message.
  auto failure = run(client.create_realtime_session());
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error(), ApiError(ApiError::Status{500, std::nullopt, std::nullopt}));
}

TEST_F(ClientAgainstService, BearerHeaderOnlyWhenATokenIsHeldAndNeverOnUnauthenticatedPosts) {
  auto client = make_client();
  // One body serves both the refresh and the exchange. It has to decode as a full token answer, or
  // the has_value() checks on those two calls would fail.
  const std::string tokens_body =
      R"({"accessToken":"a","accessExpiresAt":"x","refreshToken":"r","refreshExpiresAt":"y",)"
      R"("session":{"identity":{"id":"u","email":"e"}}})";

  service_.script("DELETE", std::string(paths::kRealtimeStatus), answer(204, ""));
  EXPECT_TRUE(run(client.clear_status()).has_value());
  // No token has been set yet, and this is the first DELETE in the log, so only_request can be
  // used; the later ones look at back() because the log keeps growing.
  EXPECT_EQ(only_request("DELETE", paths::kRealtimeStatus).header_count("Authorization"), 0u);

  client.set_access_token("token-1");
  service_.script("DELETE", std::string(paths::kRealtimeStatus), answer(204, ""));
  EXPECT_TRUE(run(client.clear_status()).has_value());
  // The log now holds two DELETE requests; the last is the one sent with the token.
  const auto with_token = service_.requests_to("DELETE", paths::kRealtimeStatus).back();
  EXPECT_EQ(with_token.header_count("Authorization"), 1u);
  EXPECT_EQ(with_token.header("Authorization"), "Bearer token-1");

  // Held token or not, the sign-in exchange, the refresh and the sign-out notice go out bare.
  service_.script("POST", std::string(paths::kDesktopRefresh), answer(200, tokens_body));
  service_.script("POST", std::string(paths::kDesktopExchange), answer(200, tokens_body));
  service_.script("POST", std::string(paths::kDesktopLogout), answer(200, "{}"));
  // token-1 is still held during these three calls, so a bare request here is the operation's own
  // doing and not the lack of a token.
  EXPECT_TRUE(run(client.refresh(dto::DesktopRefreshRequest{"r"})).has_value());
  EXPECT_TRUE(run(client.exchange_code(dto::DesktopExchangeRequest{"g", "s", "n", "v"})).has_value());
  EXPECT_TRUE(run(client.logout("r")).has_value());
  for (auto path : {paths::kDesktopRefresh, paths::kDesktopExchange, paths::kDesktopLogout})
    EXPECT_EQ(only_request("POST", path).header_count("Authorization"), 0u) << path;

  // Setting no value takes the token away again, and the next request must go back to having no
  // Authorization header.
  client.set_access_token(std::nullopt);
  service_.script("DELETE", std::string(paths::kRealtimeStatus), answer(204, ""));
  EXPECT_TRUE(run(client.clear_status()).has_value());
  EXPECT_EQ(service_.requests_to("DELETE", paths::kRealtimeStatus).back().header_count("Authorization"), 0u);
}

// The line break in the token would end the Authorization header and start a second one,
// X-Injected. The client reports this as a transport error, and the empty log shows that it gave
// up before sending.
TEST_F(ClientAgainstService, ATokenThatWouldSplitTheHeaderIsNeverSent) {
  auto client = make_client();
  client.set_access_token("good\r\nX-Injected: 1");
  auto result = run(client.clear_status());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().transport(), nullptr);
  EXPECT_TRUE(service_.requests_to("DELETE", paths::kRealtimeStatus).empty());
}

// A call id is encoded as one path segment: in "a b/c" the space becomes %20 and the slash %2F, so
// it cannot add a segment of its own. Three dots are an ordinary name and go through unchanged.
TEST_F(ClientAgainstService, TargetsGoOutExactlyAsBuilt) {
  auto client = make_client();
  client.set_access_token("at");
  service_.script("POST", "/api/v1/calls/a%20b%2Fc/accept", answer(204, ""));
  service_.script("POST", "/api/v1/calls/.../decline", answer(204, ""));
  service_.script("GET", "/api/v1/x/../me/desktop-state", answer(404, ""));
  service_.script("GET", std::string(paths::kNotifications), answer(200, R"({"notifications":[]})"));

  EXPECT_TRUE(run(client.accept_call("a b/c")).has_value());
  EXPECT_EQ(only_request("POST", "/api/v1/calls/a%20b%2Fc/accept").target, "/api/v1/calls/a%20b%2Fc/accept");
  EXPECT_TRUE(run(client.decline_call("...")).has_value());
  EXPECT_EQ(only_request("POST", "/api/v1/calls/.../decline").target, "/api/v1/calls/.../decline");

  // No dot-segment squashing on the way out.
  auto dotted = run(client.get_json<dto::DesktopStateResponse>("/api/v1/x/../me/desktop-state"));
  // A client that resolved the ".." would ask for /api/v1/me/desktop-state, miss the scripted 404
  // and leave nothing in the log under the dotted path.
  ASSERT_FALSE(dotted.has_value());
  EXPECT_TRUE(dotted.error().is_status(404));
  EXPECT_EQ(only_request("GET", "/api/v1/x/../me/desktop-state").target, "/api/v1/x/../me/desktop-state");

  auto list = run(client.list_notifications(10));
  ASSERT_TRUE(list.has_value()) << list.error().debug_string();
  // The log is searched by path without the query, while target keeps the query as it was sent.
  EXPECT_EQ(only_request("GET", paths::kNotifications).target, "/api/v1/notifications?limit=10");
}

// Unlike "..." above, "." and ".." are dot segments that a URL parser may resolve away, and an
// empty id leaves no segment between the slashes. These ids must fail inside the client, so the
// whole request log stays empty.
TEST_F(ClientAgainstService, DotCallIdsNeverReachTheService) {
  auto client = make_client();
  client.set_access_token("at");
  for (const char* id : {"", ".", ".."}) {
    EXPECT_FALSE(run(client.accept_call(id)).has_value()) << id;
    EXPECT_FALSE(run(client.decline_call(id)).has_value()) << id;
  }
  EXPECT_TRUE(service_.requests().empty());
}

// Base and path are simply joined: a base ending in "/" plus "/api/v1/me/desktop-state" starts
// with two slashes, and neither is dropped.
TEST_F(ClientAgainstService, ABaseEndingInASlashIsTakenAsConfigured) {
  auto client = make_client_for(service_.api_base_url() + "/");
  client.set_access_token("at");
  // "*" stands in for the method, and 418 ties the result to this script and to the path with the
  // double slash.
  service_.script("*", "//api/v1/me/desktop-state", answer(418, ""));
  auto result = run(client.desktop_state());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_status(418)) << result.error().debug_string();
  EXPECT_EQ(only_request("GET", "//api/v1/me/desktop-state").target, "//api/v1/me/desktop-state");
}

TEST_F(ClientAgainstService, BodiesAndHeadersOnTheWire) {
  auto client = make_client();
  client.set_access_token("at");
  service_.script("PUT", std::string(paths::kRealtimeStatus), answer(204, ""));
  service_.script("POST", std::string(paths::kRealtimeSession), answer(200, R"({"ticket":"t"})"));
  // Here the request matters and not its answer, so a plain 500 will do and the call below is
  // expected to fail.
  service_.script("GET", std::string(paths::kDesktopState), answer(500, ""));

  EXPECT_TRUE(run(client.set_status(dto::SetStatusRequest{"open", "Set from Brisel Work desktop"})).has_value());
  const auto put = only_request("PUT", paths::kRealtimeStatus);
  // Compared as text, so the order of the keys and the absence of spaces are pinned down along
  // with the values.
  EXPECT_EQ(put.body, R"({"bucket":"open","reason":"Set from Brisel Work desktop"})");
  EXPECT_EQ(put.header("Content-Type"), "application/json");
  EXPECT_EQ(put.header_count("User-Agent"), 0u);
  // Without an Expect header the body follows at once, with no wait for an interim 100 answer.
  EXPECT_EQ(put.header_count("Expect"), 0u);

  service_.script("PUT", std::string(paths::kRealtimeStatus), answer(204, ""));
  EXPECT_TRUE(run(client.send_authed(Method::Put, std::string(paths::kRealtimeStatus), dto::SetStatusRequest{"off"}))
                  .has_value());
  // A reason that was not given is left out of the JSON altogether rather than sent as null or as
  // an empty string.
  EXPECT_EQ(service_.requests_to("PUT", paths::kRealtimeStatus).back().body, R"({"bucket":"off"})");

  EXPECT_TRUE(run(client.create_realtime_session()).has_value());
  const auto post = only_request("POST", paths::kRealtimeSession);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.header_count("Content-Type"), 0u);
  // A POST without a body still states its length as 0, but names no content type because there is
  // no content.
  EXPECT_EQ(post.header("Content-Length"), "0");

  EXPECT_FALSE(run(client.desktop_state()).has_value());
  const auto get = only_request("GET", paths::kDesktopState);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.header_count("Content-Type"), 0u);
}

// Three ways to get no answer, told apart by the transport error's flags. The names in the loop
// follow the order in which the faults were scripted.
TEST_F(ClientAgainstService, AHangPastTheTimeOutAndADroppedConnectionAreTransportErrors) {
  auto client = make_client({.timeout = 150ms});
  client.set_access_token("at");
  const auto path = std::string(paths::kDesktopState);
  service_.script("GET", path, ScriptedAnswer::failing(Fault::Hang));
  service_.script("GET", path, ScriptedAnswer::failing(Fault::Close));
  service_.script("GET", path, ScriptedAnswer::failing(Fault::Reset));
  for (const char* fault : {"hang", "close", "reset"}) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run(client.desktop_state());
    ASSERT_FALSE(result.has_value()) << fault;
    ASSERT_NE(result.error().transport(), nullptr) << fault << ": " << result.error().debug_string();
    // Only the hang leaves it open whether the service carried the request out.
    EXPECT_EQ(result.error().transport()->timed_out, std::string_view(fault) == "hang") << fault;
    // Each of them had sent its request.
    EXPECT_FALSE(result.error().transport()->unsent) << fault;
    // A loose upper bound for slow machines: the hang should end near 150 ms, and the other two as
    // soon as the connection drops.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << fault;
  }
  // The client is still usable afterwards.
  service_.script("GET", path, answer(401, ""));
  auto after = run(client.desktop_state());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is_status(401));
}

// The long time-out keeps the two outcomes apart: a refused connection fails well before 5 s, so
// timed_out stays false. With unsent set, the caller knows that the service cannot have carried
// out the status write.
TEST_F(ClientAgainstService, ARequestThatFoundNobodyListeningIsKnownNotToHaveBeenSent) {
  // Nothing listens on the discard port.
  auto client = make_client_for("http://127.0.0.1:9", {.timeout = 5s});
  client.set_access_token("at");
  auto result = run(client.set_status(dto::SetStatusRequest("off", "r")));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().transport(), nullptr) << result.error().debug_string();
  EXPECT_TRUE(result.error().transport()->unsent);
  EXPECT_FALSE(result.error().transport()->timed_out);
}

// A status write listens past the client's time-out, so that a write the service carries out
// late is heard; every other request keeps the client's limit.
TEST_F(ClientAgainstService, AStatusWriteListensLongerThanOtherRequests) {
  // The patience multiplies the time-out for status writes: 40 x 150 ms = 6 s, against 150 ms for
  // the GET.
  auto client = make_client({.timeout = 150ms, .status_write_patience = 40});
  client.set_access_token("at");
  // One gate holds all three answers, so they are let go at the same moment and the difference in
  // outcome comes from the client's limits alone.
  auto gate = std::make_shared<devservice::Hold>();
  ScriptedAnswer held = answer(204, "");
  held.hold = gate;
  for (const char* method : {"PUT", "DELETE"}) service_.script(method, std::string(paths::kRealtimeStatus), held);
  service_.script("GET", std::string(paths::kDesktopState), held);
  std::thread opener([&] {
    // Well past the client's 150 ms, well within the writes' 6 s.
    if (gate->wait_arrived(3, 20s)) std::this_thread::sleep_for(600ms);
    // Released even if fewer than three requests arrived, so that a broken client makes the test
    // fail instead of leaving the answers held.
    gate->release();
  });
  // All three are spawned before the context runs and so wait side by side. The GET gives up at
  // about 150 ms, while the writes are still listening when the gate opens some 600 ms after the
  // last arrival.
  auto set = asio::co_spawn(io_, client.set_status(dto::SetStatusRequest("off", "r")), asio::use_future);
  auto clear = asio::co_spawn(io_, client.clear_status(), asio::use_future);
  auto state = asio::co_spawn(io_, client.desktop_state(), asio::use_future);
  io_.restart();
  io_.run();
  // Joined before the first assertion that can return early: destroying a thread that is still
  // joinable would end the process.
  opener.join();
  const auto set_result = set.get();
  const auto clear_result = clear.get();
  const auto state_result = state.get();
  EXPECT_TRUE(set_result.has_value()) << set_result.error().debug_string();
  EXPECT_TRUE(clear_result.has_value()) << clear_result.error().debug_string();
  ASSERT_FALSE(state_result.has_value());
  ASSERT_NE(state_result.error().transport(), nullptr) << state_result.error().debug_string();
  EXPECT_TRUE(state_result.error().transport()->timed_out);
}

// A kept connection that drops under a new request is where an HTTP stack may quietly send again.
// For a refresh that must not happen, so the caller gets a transport error and the service's log
// holds one request.
TEST_F(ClientAgainstService, APostIsSentAtMostOnceEvenWhenItsConnectionDrops) {
  auto client = make_client();
  client.set_access_token("at");
  // A first request leaves a connection that a later request could reuse.
  service_.script("GET", std::string(paths::kDesktopState), answer(500, ""));
  ASSERT_FALSE(run(client.desktop_state()).has_value());
  service_.script("POST", std::string(paths::kDesktopRefresh), ScriptedAnswer::failing(Fault::Close));
  auto result = run(client.refresh(dto::DesktopRefreshRequest{"rt"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().transport(), nullptr) << result.error().debug_string();
  // A second send would present a refresh token the service may already have rotated.
  EXPECT_EQ(service_.requests_to("POST", std::string(paths::kDesktopRefresh)).size(), 1u);
}

// Neighbouring calls get different answers, 204 for c0, 403 for c1 and so on, so an answer handed
// to the wrong neighbour shows up.
TEST_F(ClientAgainstService, ConcurrentRequestsEachGetTheirOwnAnswer) {
  auto client = make_client();
  client.set_access_token("at");
  constexpr int kCount = 8;
  for (int i = 0; i < kCount; ++i)
    service_.script("POST", "/api/v1/calls/c" + std::to_string(i) + "/accept", answer(i % 2 == 0 ? 204 : 403, ""));
  std::vector<std::future<ApiResult<void>>> futures;
  for (int i = 0; i < kCount; ++i)
    futures.push_back(asio::co_spawn(io_, client.accept_call("c" + std::to_string(i)), asio::use_future));
  // All eight coroutines are queued by now. run() returns after the last one has finished, which
  // is why the get() calls below do not block.
  io_.restart();
  io_.run();
  for (int i = 0; i < kCount; ++i) {
    auto result = futures[static_cast<std::size_t>(i)].get();
    if (i % 2 == 0) {
      EXPECT_TRUE(result.has_value()) << i;
    } else {
      ASSERT_FALSE(result.has_value()) << i;
      EXPECT_TRUE(result.error().is_status(403)) << i;
    }
  }
}

// The records against the service's own model, not scripted bodies.
TEST_F(ClientAgainstService, RecordsRoundTripThroughTheServiceModel) {
  auto client = make_client();
  const auto user = service_.add_user({.email = "a@b.test", .display_name = "A"});
  const auto refresh_token = service_.mint_refresh_token(user.user_id);

  // The refresh needs no access token, so it can come first; it supplies the one that the calls
  // after it depend on.
  auto tokens = run(client.refresh(dto::DesktopRefreshRequest{refresh_token}));
  ASSERT_TRUE(tokens.has_value()) << tokens.error().debug_string();
  EXPECT_EQ(tokens->session.identity.id, user.user_id);
  EXPECT_EQ(tokens->session.identity.email, "a@b.test");
  EXPECT_FALSE(tokens->access_token.empty());

  auto rejected = run(client.refresh(dto::DesktopRefreshRequest{"unknown-refresh-token"}));
  ASSERT_FALSE(rejected.has_value());
  ASSERT_NE(rejected.error().status(), nullptr) << rejected.error().debug_string();
  // Either status is accepted as a refusal; what counts is that the service answered and that it
  // was not a transport failure.
  EXPECT_TRUE(rejected.error().status()->status == 400 || rejected.error().status()->status == 401);

  client.set_access_token(tokens->access_token);
  auto state = run(client.desktop_state());
  ASSERT_TRUE(state.has_value()) << state.error().debug_string();
  EXPECT_EQ(state->version, 1u);
  EXPECT_EQ(state->member_id, user.member_ids.front());

  // Nothing is pushed to the user; the call exists in the service's model, and its id is what
  // accept_call needs.
  const auto call_id = service_.ring(user.user_id, {}, /*push=*/false);
  EXPECT_TRUE(run(client.accept_call(call_id)).has_value());
  // Read from the service itself, so the accept is known to have changed the call and not merely
  // to have been answered.
  EXPECT_EQ(service_.call_state(call_id), devservice::CallState::Accepted);

  auto ticket = run(client.create_realtime_session());
  ASSERT_TRUE(ticket.has_value()) << ticket.error().debug_string();
  EXPECT_FALSE(ticket->empty());

  devservice::NotificationSeed seed;
  seed.title = "Hello";
  service_.add_notification(user.user_id, seed, /*push=*/false);
  auto list = run(client.list_notifications(10));
  ASSERT_TRUE(list.has_value()) << list.error().debug_string();
  ASSERT_FALSE(list->notifications.empty());
  EXPECT_EQ(list->notifications.front().title, "Hello");
}

// Every transfer shares the client's one HTTP thread: a crowd of held requests delays no
// other, a cancelled caller ends its own transfer, and shutdown ends them all.
class ClientTransfers : public ClientAgainstService {
 protected:
  // The thread starts using background_ as soon as it is constructed, so runner_ has to stay the
  // last of the members declared below.
  ClientTransfers() : runner_([this] { background_.run(); }) {}
  ~ClientTransfers() override {
    // The guard goes first, then stop() makes run() return even with handlers pending, and the
    // join comes before any member is destroyed. Without the join, destroying the running thread
    // would end the process.
    work_.reset();
    background_.stop();
    runner_.join();
  }

  // `count` requests to a route that the service holds until `gate` opens.
  std::vector<std::future<ApiResult<void>>> hold(ApiClient& client, std::size_t count,
                                                 const std::shared_ptr<devservice::Hold>& gate) {
    std::vector<std::future<ApiResult<void>>> held;
    for (std::size_t i = 0; i < count; ++i) {
      // One held answer per request, scripted before the request is spawned, so that none of them
      // finds the route without a script.
      service_.script("DELETE", std::string(paths::kRealtimeStatus), ScriptedAnswer::held(gate));
      held.push_back(asio::co_spawn(background_, client.clear_status(), asio::use_future));
    }
    // Waits until the service has all of them. When this holds, the requests are really under way
    // as the caller goes on, and not just queued in the client.
    EXPECT_TRUE(gate->wait_arrived(count, 5s));
    return held;
  }

  // Accepts both shapes a cancellation can take: an error result with the client's own text, or an
  // exception out of get(). Not being ready within 5 s counts as not cancelled. The get() uses the
  // future up, so call this once per future.
  static bool cancelled(std::future<ApiResult<void>>& future) {
    if (future.wait_for(5s) != std::future_status::ready) return false;
    try {
      auto result = future.get();
      return !result && result.error().transport() != nullptr &&
             result.error().transport()->text == "the request was cancelled";
    } catch (const boost::system::system_error&) {
      return true;  // the awaiting coroutine itself was cancelled
    }
  }

  asio::io_context background_;
  // Keeps run() from returning while no coroutine is queued; otherwise the background thread could
  // end before a test spawns its first request.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(background_);
  std::thread runner_;
};

TEST_F(ClientTransfers, HeldRequestsDelayNoOther) {
  auto client = make_client();
  auto gate = std::make_shared<devservice::Hold>();
  auto held = hold(client, 40, gate);
  // None of the 40 can finish while the gate is closed, so the count is exact here.
  EXPECT_EQ(client.requests_in_flight(), 40u);

  service_.script("POST", "/api/v1/calls/c1/accept", answer(204, ""));
  auto accepted = asio::co_spawn(background_, client.accept_call("c1"), asio::use_future);
  // The gate is still closed at this point: the accept has to complete beside the 40 held
  // requests, not after them.
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(accepted.get());

  gate->release();
  for (auto& f : held) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get().has_value()) << "the unscripted route answers with an error status";
  }
  // The client must have let go of a transfer by the time its caller sees the result, or this
  // count would not be zero yet.
  EXPECT_EQ(client.requests_in_flight(), 0u);
}

TEST_F(ClientTransfers, CancellingTheCallerEndsItsTransfer) {
  auto client = make_client();
  auto gate = std::make_shared<devservice::Hold>();
  service_.script("DELETE", std::string(paths::kRealtimeStatus), ScriptedAnswer::held(gate));
  asio::cancellation_signal cancel;
  auto caller =
      asio::co_spawn(background_, client.clear_status(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  // Emitted on the context's own thread, because a cancellation signal must not be used while the
  // coroutine it is bound to runs on another thread.
  asio::post(background_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(cancelled(caller));
  EXPECT_EQ(client.requests_in_flight(), 0u);
  // Opened after the checks, so the transfer ended through the cancellation and not through an
  // answer from the service.
  gate->release();
}

TEST_F(ClientTransfers, ShutdownEndsEveryTransferAndRefusesNewOnes) {
  auto client = make_client();
  auto gate = std::make_shared<devservice::Hold>();
  auto held = hold(client, 8, gate);
  const auto started = std::chrono::steady_clock::now();
  client.shutdown();
  // The gate stays closed throughout, so a shutdown that waited for the held answers would overrun
  // this second.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  for (auto& f : held) EXPECT_TRUE(cancelled(f));
  EXPECT_EQ(client.requests_in_flight(), 0u);

  // Drops the eight held requests from the log; whatever is found below can come only from the
  // call made after the shutdown.
  service_.clear_requests();
  auto later = asio::co_spawn(background_, client.clear_status(), asio::use_future);
  EXPECT_TRUE(cancelled(later));
  EXPECT_TRUE(service_.requests().empty());
  gate->release();
}

class ClientAgainstTlsService : public ClientAgainstService {
 protected:
  ClientAgainstTlsService() : ClientAgainstService(tls_options()) {}

  // Static because it runs while the base class is still to be constructed, when no member of this
  // object may be used.
  static devservice::Options tls_options() {
    devservice::Options options;
    options.tls = true;
    return options;
  }
};

TEST_F(ClientAgainstTlsService, TrustsTheTestCaGivenAsTextOrFileAndNothingElse) {
  ASSERT_TRUE(service_.api_base_url().starts_with("https://"));
  // Two answers for the two clients expected to get through; the third client is meant to fail
  // before it sends a request.
  service_.script("DELETE", std::string(paths::kRealtimeStatus), answer(204, ""));
  service_.script("DELETE", std::string(paths::kRealtimeStatus), answer(204, ""));

  auto with_pem = make_client({.ca_pem = service_.ca_pem()});
  auto pem_result = run(with_pem.clear_status());
  EXPECT_TRUE(pem_result.has_value()) << pem_result.error().debug_string();

  auto with_file = make_client({.ca_file = service_.ca_file()});
  auto file_result = run(with_file.clear_status());
  EXPECT_TRUE(file_result.has_value()) << file_result.error().debug_string();

  // The system store does not know the throw-away CA.
  auto system_trust = make_client();
  auto refused = run(system_trust.clear_status());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().transport(), nullptr) << refused.error().debug_string();
  // The two trusted calls and no more: the client that refused the certificate sent no request
  // over that connection.
  EXPECT_EQ(service_.requests_to("DELETE", paths::kRealtimeStatus).size(), 2u);
}

}  // namespace
}  // namespace brisel::api

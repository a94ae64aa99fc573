/*
 * Checks the client's helpers for paths and error bodies as plain functions, then ApiClient itself
 * with no server to answer it. Operations are coroutines, so these tests pass them to run(), which
 * drives an io_context to the end and hands the result back. Failures are expected as values: a
 * refused call id or base URL is a transport error, a request body that cannot be written is a
 * decode error. The client tests each build their own client.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

#include "support/polling.hpp"
#include "support/processes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel::api {
namespace {

// Works on bytes, not characters: a two-byte letter gives two escapes (C3 A9 becomes %C3%A9), and
// a lone FF is escaped although it is not UTF-8. Dots are unreserved and pass unchanged, so
// turning ".." away is left to call_path.
TEST(EncodePathSegment, KeepsUnreservedBytesAndEscapesEveryOther) {
  // The NUL case gives its length, 2; without it the string would end at the NUL and the case
  // would test nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"line\nfeed", "line%0Afeed"},
      {"?#%+&=", "%3F%23%25%2B%26%3D"},
      {std::string("\0x", 2), "%00x"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xFF", "%FF"},
      {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

// URL handling resolves dot segments: "/api/v1/calls/../accept" would turn into "/api/v1/accept".
// Escaping cannot prevent that, so such ids yield no path at all. Three dots are an ordinary name.
TEST(CallPath, BuildsOneSegmentAndRefusesIdsThatWouldMoveThePath) {
  EXPECT_EQ(call_path("a b/c", CallVerb::Accept), "/api/v1/calls/a%20b%2Fc/accept");
  EXPECT_EQ(call_path("call-1", CallVerb::Decline), "/api/v1/calls/call-1/decline");
  EXPECT_EQ(call_path("...", CallVerb::Accept), "/api/v1/calls/.../accept");
  // The percent sign is itself escaped, so decoding once gives back the id "%2e%2e" and not "..".
  EXPECT_EQ(call_path("%2e%2e", CallVerb::Accept), "/api/v1/calls/%252e%252e/accept");
  for (const char* id : {"", ".", ".."}) {
    EXPECT_EQ(call_path(id, CallVerb::Accept), std::nullopt) << id;
    EXPECT_EQ(call_path(id, CallVerb::Decline), std::nullopt) << id;
  }
}

// One member of the wrong type discards the good one too: a numeric "error" beside the code "c"
// leaves both absent. A null counts as absent, and the status survives any of these bodies.
TEST(ApiErrorFromResponse, ReadsTheEnvelopeOrLeavesBothFieldsAbsent) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> code;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt, std::nullopt},
      {"html", "<html><body>Bad gateway</body></html>", std::nullopt, std::nullopt},
      {"empty object", "{}", std::nullopt, std::nullopt},
      {"both", R"({"error":"Forbidden here","code":"forbidden"})", "forbidden", "Forbidden here"},
      {"code only", R"({"code":"organization_required"})", "organization_required", std::nullopt},
      {"nulls", R"({"error":null,"code":null})", std::nullopt, std::nullopt},
      {"extra keys", R"({"error":"e","details":{"x":[1]}})", std::nullopt, "e"},
      {"array", R"(["error","code"])", std::nullopt, std::nullopt},
      {"a string", R"("error")", std::nullopt, std::nullopt},
      {"wrong type", R"({"error":5,"code":"c"})", std::nullopt, std::nullopt},
      {"key twice", R"({"code":"a","code":"b"})", std::nullopt, std::nullopt},
      {"invalid UTF-8", "{\"code\":\"\xFF\"}", std::nullopt, std::nullopt},
      {"truncated", R"({"code":"x")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ApiError error = ApiError::from_response(403, c.body);
    ASSERT_NE(error.status(), nullptr) << c.name;
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*error.status(), (ApiError::Status{403, c.code, c.message})) << c.name;
  }
}

// Absent fields print as a bare none and present ones in quotes, with inner quotes escaped, so a
// code whose text is "none" would still look different.
TEST(ApiError, DebugFormNamesTheVariantAndItsFields) {
  EXPECT_EQ(ApiError(ApiError::Transport{"Couldn't connect"}).debug_string(), R"(Transport("Couldn't connect"))");
  EXPECT_EQ(ApiError(ApiError::Decode{"struct RealtimeSession.ticket: missing"}).debug_string(),
            R"(Decode("struct RealtimeSession.ticket: missing"))");
  EXPECT_EQ(ApiError(ApiError::Status{401, std::nullopt, std::nullopt}).debug_string(),
            "Status { status: 401, code: none, message: none }");
  EXPECT_EQ(ApiError(ApiError::Status{403, "c", "say \"no\""}).debug_string(),
            R"(Status { status: 403, code: "c", message: "say \"no\"" })");
  EXPECT_TRUE(ApiError(ApiError::Status{401, {}, {}}).is_status(401));
  EXPECT_FALSE(ApiError(ApiError::Status{403, {}, {}}).is_status(401));
  EXPECT_FALSE(ApiError(ApiError::Transport{"x"}).is_status(401));
}

// Runs one operation to its end on the calling thread. io.run() returns once no work is left, so
// get() finds the future ready, and rethrows what the coroutine threw. Without restart() the
// context would stay stopped, and the next run() on it would return at once.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

TEST(ApiClient, TokenIsHeldCopiedAndCleared) {
  auto client = ApiClient::create("http://127.0.0.1:9");
  ASSERT_TRUE(client.has_value()) << client.error().debug_string();
  EXPECT_FALSE(client->has_access_token());
  EXPECT_EQ(client->current_token(), std::nullopt);
  client->set_access_token("at-1");
  EXPECT_TRUE(client->has_access_token());
  EXPECT_EQ(client->current_token(), "at-1");
  client->set_access_token(std::nullopt);
  EXPECT_FALSE(client->has_access_token());
  EXPECT_EQ(client->base_url(), "http://127.0.0.1:9");
}

// Named, so that what wakes an idle application can be told apart by thread.
TEST(ApiClient, TransfersRunOnOneNamedThreadThatEndsWithTheClient) {
  // The name has 11 characters, within Linux's limit of 15, so it can be compared whole.
  auto count = [] {
    const auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "brisel-http");
  };
  const auto before = count();
  {
    auto client = ApiClient::create("http://127.0.0.1:9");
    ASSERT_TRUE(client.has_value());
    // Polled, because a new thread may not carry its name yet when create() returns.
    EXPECT_TRUE(test::eventually([&] { return count() == before + 1; }));
  }
  // Not polled: the thread must be gone by the time the client's destructor returns.
  EXPECT_EQ(count(), before);
}

TEST(ApiClient, CallIdsThatWouldMoveThePathFailWithoutARequest) {
  asio::io_context io;
  // A base the transfer could never reach quickly: a request would show as a different error.
  auto client = ApiClient::create("http://192.0.2.1:9", {.timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(client.has_value());
  for (const char* id : {"", ".", ".."}) {
    // Both results are made before the loop body runs, accept first, one after the other on the
    // same io_context.
    for (auto result : {run(io, client->accept_call(id)), run(io, client->decline_call(id))}) {
      ASSERT_FALSE(result.has_value()) << id;
      ASSERT_NE(result.error().transport(), nullptr);
      EXPECT_EQ(result.error().transport()->text, "the call id cannot be sent as a path segment");
    }
  }
}

// FF cannot occur in UTF-8. The decode error shows that the body was refused before any transfer,
// which would have failed as a transport error.
TEST(ApiClient, ARequestThatCannotBeWrittenIsNotSent) {
  asio::io_context io;
  auto client = ApiClient::create("http://192.0.2.1:9", {.timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(client.has_value());
  auto result = run(io, client->refresh(dto::DesktopRefreshRequest{"bad\xFF"}));
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().decode(), nullptr);
  EXPECT_EQ(result.error().decode()->text, "struct DesktopRefreshRequest: text is not valid UTF-8");
}

// create() accepts these bases; the fault shows only when the first request is made.
TEST(ApiClient, AnUnusableBaseUrlIsATransportError) {
  asio::io_context io;
  for (const char* base : {"", "ftp://127.0.0.1:9", "not a url"}) {
    auto client = ApiClient::create(base, {.timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(client.has_value());
    auto result = run(io, client->desktop_state());
    ASSERT_FALSE(result.has_value()) << base;
    EXPECT_NE(result.error().transport(), nullptr) << base << ": " << result.error().debug_string();
  }
}

}  // namespace
}  // namespace brisel::api

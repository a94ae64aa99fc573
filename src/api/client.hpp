// The one HTTP client through which the application talks to the service's REST API.
//
// It holds the API base URL and the current access token, adds the bearer header to
// authenticated requests and turns every failure into `ApiError`. It knows nothing of
// sessions or retries: the session owner sets and clears the token and wraps requests in
// its own refresh-and-retry logic. Requests run on libcurl's multi interface on one thread
// of the client's own (no thread per request) and never retry; the coroutine operations
// resume on the caller's executor, and cancelling the caller cancels its transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/dto.hpp"
#include "config/app_context.hpp"

namespace brisel::api {

namespace asio = boost::asio;

// The error of every request. Texts never quote an answer body.
class ApiError {
 public:
  // Sending failed or no answer arrived (connection, TLS, time-out), or the client could
  // not be built or the request could not be formed. `text` is libcurl's description.
  struct Transport {
    std::string text;
    // The whole time allowed went by without an answer: the request may have reached the
    // service and been carried out there.
    bool timed_out = false;
    // Not one byte of the request went out (no connection, name or TLS session could be
    // made, or the request could not be formed): the service cannot have carried it out.
    // False whenever that is not certain.
    bool unsent = false;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // The service answered outside 200-299. `code` and `message` are the optional "code" and
  // "error" of its JSON error body; both absent when the body is not such JSON.
  struct Status {
    std::uint16_t status = 0;
    std::optional<std::string> code;
    std::optional<std::string> message;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // A 2xx answer whose body could not be read or is not the expected record.
  struct Decode {
    std::string text;
    friend bool operator==(const Decode&, const Decode&) = default;
  };

  using Variant = std::variant<Transport, Status, Decode>;

  ApiError(Transport value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  ApiError(Status value) : value_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  ApiError(Decode value) : value_(std::move(value)) {}     // NOLINT(google-explicit-constructor)

  // The status error for a non-2xx answer: the body is read as an `ErrorEnvelope`, and a
  // body that is not one (empty, HTML, another JSON shape) leaves code and message absent.
  [[nodiscard]] static ApiError from_response(std::uint16_t status, std::string_view body);

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  [[nodiscard]] const Transport* transport() const noexcept { return std::get_if<Transport>(&value_); }
  [[nodiscard]] const Status* status() const noexcept { return std::get_if<Status>(&value_); }
  [[nodiscard]] const Decode* decode() const noexcept { return std::get_if<Decode>(&value_); }
  // True for a status error with exactly this HTTP status.
  [[nodiscard]] bool is_status(std::uint16_t http_status) const noexcept {
    const Status* s = status();
    return s != nullptr && s->status == http_status;
  }

  // `Transport("…")`, `Decode("…")` or `Status { status: 401, code: "…", message: none }`;
  // used only in the start-up failure message.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Variant value_;
};

// The JSON body of a failed answer.
struct ErrorEnvelope {
  static constexpr std::string_view kRecordName = "ErrorEnvelope";
  std::optional<std::string> error;
  std::optional<std::string> code;
  friend bool operator==(const ErrorEnvelope&, const ErrorEnvelope&) = default;
};
void read_fields(support::json::Reader& reader, ErrorEnvelope& out);

template <class T>
using ApiResult = std::expected<T, ApiError>;

enum class Method { Get, Post, Put, Delete };

// The request paths, relative to the API base URL.
namespace paths {
inline constexpr std::string_view kDesktopExchange = "/api/v1/auth/desktop/exchange";
inline constexpr std::string_view kDesktopRefresh = "/api/v1/auth/desktop/refresh";
inline constexpr std::string_view kDesktopLogout = "/api/v1/auth/desktop/logout";
inline constexpr std::string_view kOrganizationSelect = "/api/v1/auth/organization/select";
inline constexpr std::string_view kDesktopState = "/api/v1/me/desktop-state";
inline constexpr std::string_view kRealtimeStatus = "/api/v1/status/realtime";
inline constexpr std::string_view kRealtimeSession = "/api/v1/realtime/session";
inline constexpr std::string_view kNotifications = "/api/v1/notifications";
}  // namespace paths

// Percent-encodes one path segment byte by byte: A-Z a-z 0-9 - . _ ~ are kept, every other
// byte becomes %XX (upper-case hex). "" gives "".
[[nodiscard]] std::string encode_path_segment(std::string_view text);

enum class CallVerb { Accept, Decline };

// "/api/v1/calls/<encoded id>/accept" (or "/decline"); none for an id that would not stay
// one path segment ("", "." or ".."), so such an id never reaches the service.
[[nodiscard]] std::optional<std::string> call_path(std::string_view call_id, CallVerb verb);

struct ApiClientOptions {
  // The whole request, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // A status write listens this many times `timeout` for its answer. The person is told at
  // `timeout` that the service did not answer; the request stays, so that a service that
  // carries the write out late is heard doing so and a newer choice can be made to win.
  unsigned status_write_patience = 6;
  // The service's HTTP API gets no User-Agent of ours (libcurl sends none by default); only
  // the realtime WebSocket identifies the client.
  std::string user_agent{};
  // Test only: trust exactly this CA (a PEM file, or PEM text) instead of the system store.
  std::optional<std::string> ca_file{};
  std::optional<std::string> ca_pem{};
};

class ApiClient {
 public:
  // `base_url` is taken as configured: every request URL is it followed directly by the
  // path. Starts the client's HTTP thread.
  [[nodiscard]] static ApiResult<ApiClient> create(std::string base_url, ApiClientOptions options = {});

  ApiClient(ApiClient&&) noexcept = default;
  ApiClient& operator=(ApiClient&&) noexcept = default;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  [[nodiscard]] const std::string& base_url() const noexcept;

  // The access token lives only here, in memory, behind a short lock never held across a
  // request. A request takes the token held when it is built.
  [[nodiscard]] std::optional<std::string> current_token() const;
  [[nodiscard]] bool has_access_token() const;
  void set_access_token(std::optional<std::string> token);

  // Cancels every request in flight (each ends with ApiError::Transport) and refuses every
  // later one: the application is ending. Returns once every awaiting caller has been
  // handed its result.
  void shutdown() const;
  // Requests sent and not yet answered.
  [[nodiscard]] std::size_t requests_in_flight() const;

  // Authenticated request whose 2xx answer is dropped unread. `json_body` is written JSON
  // text (sent as application/json) or none for no body.
  [[nodiscard]] asio::awaitable<ApiResult<void>> send_authed(Method method, std::string path,
                                                             std::optional<std::string> json_body) const;
  [[nodiscard]] asio::awaitable<ApiResult<void>> send_authed_empty(Method method, std::string path) const;
  // As send_authed, with a request record written as the JSON body.
  template <dto::RequestRecord R>
  [[nodiscard]] asio::awaitable<ApiResult<void>> send_authed(Method method, std::string path, const R& request) const {
    auto body = write_request(request);
    if (!body) return failed<void>(std::move(body.error()));
    return send(method, std::move(path), std::move(*body), Bearer::IfHeld);
  }

  // GET with the bearer token, answer read as T.
  template <dto::AnswerRecord T>
  [[nodiscard]] asio::awaitable<ApiResult<T>> get_json(std::string path) const {
    return read_as<T>(exchange(Method::Get, std::move(path), std::nullopt, Bearer::IfHeld));
  }

  // POST of a JSON body WITHOUT any bearer token, answer read as T.
  template <dto::AnswerRecord T, dto::RequestRecord R>
  [[nodiscard]] asio::awaitable<ApiResult<T>> post_json(std::string path, const R& request) const {
    auto body = write_request(request);
    if (!body) return failed<T>(std::move(body.error()));
    return read_as<T>(exchange(Method::Post, std::move(path), std::move(*body), Bearer::Never));
  }

  // As post_json, with the bearer token.
  template <dto::AnswerRecord T, dto::RequestRecord R>
  [[nodiscard]] asio::awaitable<ApiResult<T>> post_authed_json(std::string path, const R& request) const {
    auto body = write_request(request);
    if (!body) return failed<T>(std::move(body.error()));
    return read_as<T>(exchange(Method::Post, std::move(path), std::move(*body), Bearer::IfHeld));
  }

  // The operations of the endpoint table.
  [[nodiscard]] asio::awaitable<ApiResult<dto::DesktopSessionTokens>> exchange_code(
      const dto::DesktopExchangeRequest& request) const;
  [[nodiscard]] asio::awaitable<ApiResult<dto::DesktopSessionTokens>> refresh(
      const dto::DesktopRefreshRequest& request) const;
  // The sign-out notice; the answer body is not read.
  [[nodiscard]] asio::awaitable<ApiResult<void>> logout(std::string refresh_token) const;
  [[nodiscard]] asio::awaitable<ApiResult<dto::OrganizationSelectResponse>> select_organization(
      const dto::OrganizationSelectRequest& request) const;
  [[nodiscard]] asio::awaitable<ApiResult<dto::DesktopStateResponse>> desktop_state() const;
  // PUT with the request; DELETE for clear_status. Both listen for their answer for
  // `status_write_patience` times the client's time-out.
  [[nodiscard]] asio::awaitable<ApiResult<void>> set_status(const dto::SetStatusRequest& request) const;
  [[nodiscard]] asio::awaitable<ApiResult<void>> clear_status() const;
  // The ticket of a new realtime session.
  [[nodiscard]] asio::awaitable<ApiResult<std::string>> create_realtime_session() const;
  [[nodiscard]] asio::awaitable<ApiResult<dto::NotificationList>> list_notifications(std::uint32_t limit) const;
  // Fail with ApiError::Transport, without a request, for a call id of "", "." or "..".
  [[nodiscard]] asio::awaitable<ApiResult<void>> accept_call(std::string call_id) const;
  [[nodiscard]] asio::awaitable<ApiResult<void>> decline_call(std::string call_id) const;

  struct Impl;

 private:
  enum class Bearer { IfHeld, Never };

  explicit ApiClient(std::shared_ptr<Impl> impl);

  // One request; the 2xx answer body, or the error.
  [[nodiscard]] asio::awaitable<ApiResult<std::string>> exchange(Method method, std::string path,
                                                                 std::optional<std::string> json_body,
                                                                 Bearer bearer) const;
  // One request whose 2xx answer is not read; `timeout` in place of the client's own.
  [[nodiscard]] asio::awaitable<ApiResult<void>> send(Method method, std::string path,
                                                      std::optional<std::string> json_body, Bearer bearer,
                                                      std::optional<std::chrono::milliseconds> timeout = {}) const;

  template <dto::RequestRecord R>
  [[nodiscard]] static ApiResult<std::string> write_request(const R& request) {
    if (auto text = to_json_text(request)) return std::move(*text);
    return std::unexpected(ApiError::Decode{dto::failure_name(R::kRecordName) + ": text is not valid UTF-8"});
  }

  template <class T>
  [[nodiscard]] static asio::awaitable<ApiResult<T>> failed(ApiError error) {
    co_return std::unexpected(std::move(error));
  }

  template <class T>
  [[nodiscard]] static asio::awaitable<ApiResult<T>> read_as(asio::awaitable<ApiResult<std::string>> answer) {
    auto body = co_await std::move(answer);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto record = dto::read_answer<T>(*body);
    if (!record) co_return std::unexpected(ApiError::Decode{record.error().text()});
    co_return std::move(*record);
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace brisel::api

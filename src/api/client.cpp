/*
 * Turns typed API calls into HTTP requests and brings their answers back as values or an ApiError.
 * An operation forms its path and JSON text at once, then returns a lazy coroutine; run_request
 * adds the URL and bearer token when that coroutine is awaited, and async_transfer passes the
 * request to the engine and resumes the awaiting side. Small wrapper coroutines then drop the
 * body, parse it or pick one field, passing errors through unchanged. Coroutines share one Impl
 * with the client, in which only the token changes after creation, under its own mutex.
 */
#include "api/client.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http_engine.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace brisel::api {

namespace {

// A header value must not carry bytes that end or split the header line.
bool header_safe(std::string_view value) {
  // The cast matters where char is signed: byte 0xC3 would read as -61, fall below 0x20 and be
  // refused. As 195 it passes, so non-ASCII text is accepted, while tab, CR, LF and DEL are not.
  // An empty value passes.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// When quote gives no result, the raw text goes between plain quotes without escaping, so an error
// can still be printed.
std::string debug_quote(std::string_view text) {
  if (auto q = support::json::quote(text)) return *q;
  return "\"" + std::string(text) + "\"";
}

}  // namespace

// Held by shared_ptr, because each request coroutine keeps its own share: the ApiClient may be
// moved or destroyed while a request is still running.
struct ApiClient::Impl {
  // This field, the time-out and the engine pointer are set in create before the Impl is shared
  // and only read afterwards, so they need no lock.
  std::string base_url;
  std::chrono::milliseconds status_write_timeout{};
  std::shared_ptr<HttpEngine> engine;

  mutable std::mutex token_mutex;
  // Guarded by token_mutex; none means that no token is held.
  std::optional<std::string> token;

  // Returns a copy, so the lock ends here and a later set_access_token cannot change a request
  // already built.
  [[nodiscard]] std::optional<std::string> current_token() const {
    const std::lock_guard lock(token_mutex);
    return token;
  }
};

namespace {

// Hands one request to the engine and completes on the awaiting coroutine's executor. A
// cancellation of the awaiting coroutine cancels the transfer.
template <class Token>
auto async_transfer(std::shared_ptr<HttpEngine> http, HttpRequest to_send, Token&& token) {
  // The engine and request travel as arguments to the initiation lambda, which moves them on.
  // Inside it, the slot and executor must be read from the handler before the handler is moved
  // into the completion callback.
  return asio::async_initiate<Token, void(ApiResult<std::string>)>(
      [](auto handler, std::shared_ptr<HttpEngine> engine, HttpRequest request) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The id is drawn before submit so that the cancellation handler can be installed first
        // and already name this transfer.
        const std::uint64_t id = engine->next_id();
        if (slot.is_connected()) {
          // The weak pointer keeps a cancellation slot from prolonging the engine's life; if the
          // engine is gone, cancelling does nothing.
          slot.assign([weak = std::weak_ptr<HttpEngine>(engine), id](asio::cancellation_type) {
            if (auto e = weak.lock()) e->cancel(id);
          });
        }
        // Tracked, so the runtime counts the transfer as outstanding work while it runs.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        engine->submit(id, std::move(request),
                       [handler = std::move(handler), work = std::move(work)](ApiResult<std::string> result) mutable {
                         // Posting keeps the coroutine from resuming inside the engine's callback:
                         // it continues on its own executor, whichever thread delivered the
                         // result.
                         asio::post(work, [handler = std::move(handler), result = std::move(result)]() mutable {
                           // Cleared before resuming, so a later cancellation of the same
                           // coroutine does not reach back to this finished transfer's id.
                           asio::get_associated_cancellation_slot(handler).clear();
                           std::move(handler)(std::move(result));
                         });
                       });
      },
      token, std::move(http), std::move(to_send));
}

// Parameters are taken by value because the body first runs when awaited, possibly after the
// caller's arguments are gone. The token is read at that moment too, so one set between the call
// and the await is the one used.
asio::awaitable<ApiResult<std::string>> run_request(std::shared_ptr<ApiClient::Impl> impl, Method method,
                                                    std::string path, std::optional<std::string> json_body,
                                                    bool with_bearer, bool read_body,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  HttpRequest request;
  request.method = method;
  request.url = impl->base_url + path;
  // With no token held the request still goes out, just without a bearer token.
  if (with_bearer) request.bearer_token = impl->current_token();
  // Refused before the engine sees it, hence timed_out is false and unsent is true: the caller may
  // rely on the service not having acted.
  if (request.bearer_token && !header_safe(*request.bearer_token))
    co_return std::unexpected(ApiError::Transport{"the access token cannot be sent in a header", false, true});
  request.json_body = std::move(json_body);
  request.read_body = read_body;
  request.timeout = timeout;
  co_return co_await async_transfer(impl->engine, std::move(request), asio::use_awaitable);
}

asio::awaitable<ApiResult<void>> drop_body(asio::awaitable<ApiResult<std::string>> answer) {
  auto result = co_await std::move(answer);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<std::string>> ticket_of(asio::awaitable<ApiResult<dto::RealtimeSession>> answer) {
  auto session = co_await std::move(answer);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::move(session->ticket);
}

}  // namespace

// ---- ApiError ---------------------------------------------------------------------------

void read_fields(support::json::Reader& reader, ErrorEnvelope& out) {
  reader.optional("error", out.error);
  reader.optional("code", out.code);
}

// The envelope's "error" becomes the message. For status 409, a body of
// {"error":"busy","code":"x"} gives message "busy" and code "x"; an unreadable body still yields
// the status alone.
ApiError ApiError::from_response(std::uint16_t status, std::string_view body) {
  Status error{status, std::nullopt, std::nullopt};
  if (auto envelope = dto::read_answer<ErrorEnvelope>(body)) {
    error.code = std::move(envelope->code);
    error.message = std::move(envelope->error);
  }
  return error;
}

std::string ApiError::debug_string() const {
  if (const auto* t = transport()) return "Transport(" + debug_quote(t->text) + ")";
  if (const auto* d = decode()) return "Decode(" + debug_quote(d->text) + ")";
  // Transport and Decode are ruled out above, so the variant holds a Status and the pointer needs
  // no null check.
  const auto* s = status();
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? debug_quote(*text) : std::string("none");
  };
  return "Status { status: " + std::to_string(s->status) + ", code: " + optional_text(s->code) +
         ", message: " + optional_text(s->message) + " }";
}

// ---- paths ------------------------------------------------------------------------------

std::string encode_path_segment(std::string_view text) {
  return support::percent_encode(text);
}

std::optional<std::string> call_path(std::string_view call_id, CallVerb verb) {
  // These three would not stay one segment: "" joins its neighbours and "." / ".." are
  // dot segments that a server or proxy may squash into another path.
  if (call_id.empty() || call_id == "." || call_id == "..") return std::nullopt;
  std::string path = "/api/v1/calls/";
  // Encoding keeps a slash inside the id from starting a new segment: "a/b" with Accept gives
  // /api/v1/calls/a%2Fb/accept. Dots are left as they are, which is why the dot ids are refused
  // beforehand.
  path += encode_path_segment(call_id);
  path += verb == CallVerb::Accept ? "/accept" : "/decline";
  return path;
}

// ---- ApiClient --------------------------------------------------------------------------

ApiResult<ApiClient> ApiClient::create(std::string base_url, ApiClientOptions options) {
  // Computed before options is moved into the engine. With the defaults, 20 s times 6 gives 120 s;
  // a patience of 0 counts as 1, so the result is never shorter than the normal time-out.
  const auto status_write_timeout = options.timeout * std::max(1U, options.status_write_patience);
  auto engine = HttpEngine::start(std::move(options));
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto impl = std::make_shared<Impl>();
  impl->base_url = std::move(base_url);
  impl->status_write_timeout = status_write_timeout;
  impl->engine = std::move(*engine);
  return ApiClient(std::move(impl));
}

ApiClient::ApiClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Gives up only this object's share of Impl and does not call shutdown. A moved-from client has no
// Impl, so its methods must not be called.
ApiClient::~ApiClient() = default;

// The reference points into Impl and must not be kept beyond it.
const std::string& ApiClient::base_url() const noexcept {
  return impl_->base_url;
}

std::optional<std::string> ApiClient::current_token() const {
  return impl_->current_token();
}

bool ApiClient::has_access_token() const {
  const std::lock_guard lock(impl_->token_mutex);
  return impl_->token.has_value();
}

// Passing none clears the token. Requests already built keep the copy they took.
void ApiClient::set_access_token(std::optional<std::string> token) {
  const std::lock_guard lock(impl_->token_mutex);
  impl_->token = std::move(token);
}

void ApiClient::shutdown() const {
  impl_->engine->shutdown();
}

std::size_t ApiClient::requests_in_flight() const {
  return impl_->engine->in_flight();
}

asio::awaitable<ApiResult<std::string>> ApiClient::exchange(Method method, std::string path,
                                                            std::optional<std::string> json_body, Bearer bearer) const {
  return run_request(impl_, method, std::move(path), std::move(json_body), bearer == Bearer::IfHeld,
                     /*read_body=*/true, std::nullopt);
}

// run_request still yields a string here; drop_body discards it and keeps only success or the
// error.
asio::awaitable<ApiResult<void>> ApiClient::send(Method method, std::string path, std::optional<std::string> json_body,
                                                 Bearer bearer,
                                                 std::optional<std::chrono::milliseconds> timeout) const {
  return drop_body(run_request(impl_, method, std::move(path), std::move(json_body), bearer == Bearer::IfHeld,
                               /*read_body=*/false, timeout));
}

asio::awaitable<ApiResult<void>> ApiClient::send_authed(Method method, std::string path,
                                                        std::optional<std::string> json_body) const {
  return send(method, std::move(path), std::move(json_body), Bearer::IfHeld);
}

asio::awaitable<ApiResult<void>> ApiClient::send_authed_empty(Method method, std::string path) const {
  return send(method, std::move(path), std::nullopt, Bearer::IfHeld);
}

// The record is written to JSON text during this call, before anything is awaited, so the caller's
// reference need not outlive it. Making this a coroutine would lose that guarantee.
asio::awaitable<ApiResult<dto::DesktopSessionTokens>> ApiClient::exchange_code(
    const dto::DesktopExchangeRequest& request) const {
  return post_json<dto::DesktopSessionTokens>(std::string(paths::kDesktopExchange), request);
}

asio::awaitable<ApiResult<dto::DesktopSessionTokens>> ApiClient::refresh(
    const dto::DesktopRefreshRequest& request) const {
  return post_json<dto::DesktopSessionTokens>(std::string(paths::kDesktopRefresh), request);
}

// The refresh token in the body identifies the session, and no bearer token is attached, so this
// works the same whether or not an access token is held.
asio::awaitable<ApiResult<void>> ApiClient::logout(std::string refresh_token) const {
  auto body = write_request(dto::DesktopRefreshRequest{std::move(refresh_token)});
  if (!body) return failed<void>(std::move(body.error()));
  return send(Method::Post, std::string(paths::kDesktopLogout), std::move(*body), Bearer::Never);
}

asio::awaitable<ApiResult<dto::OrganizationSelectResponse>> ApiClient::select_organization(
    const dto::OrganizationSelectRequest& request) const {
  return post_authed_json<dto::OrganizationSelectResponse>(std::string(paths::kOrganizationSelect), request);
}

asio::awaitable<ApiResult<dto::DesktopStateResponse>> ApiClient::desktop_state() const {
  return get_json<dto::DesktopStateResponse>(std::string(paths::kDesktopState));
}

asio::awaitable<ApiResult<void>> ApiClient::set_status(const dto::SetStatusRequest& request) const {
  auto body = write_request(request);
  // A record that cannot be written is reported through the returned awaitable, like a failed
  // request, so callers have one error path.
  if (!body) return failed<void>(std::move(body.error()));
  return send(Method::Put, std::string(paths::kRealtimeStatus), std::move(*body), Bearer::IfHeld,
              impl_->status_write_timeout);
}

asio::awaitable<ApiResult<void>> ApiClient::clear_status() const {
  return send(Method::Delete, std::string(paths::kRealtimeStatus), std::nullopt, Bearer::IfHeld,
              impl_->status_write_timeout);
}

// Three coroutines nest here: the body is fetched, read as a RealtimeSession and reduced to its
// ticket. An error at either of the first two stages comes out unchanged.
asio::awaitable<ApiResult<std::string>> ApiClient::create_realtime_session() const {
  return ticket_of(read_as<dto::RealtimeSession>(
      exchange(Method::Post, std::string(paths::kRealtimeSession), std::nullopt, Bearer::IfHeld)));
}

// The limit is sent as given, 0 included; being decimal digits it needs no encoding. A limit of 50
// ends the path in "?limit=50".
asio::awaitable<ApiResult<dto::NotificationList>> ApiClient::list_notifications(std::uint32_t limit) const {
  return get_json<dto::NotificationList>(std::string(paths::kNotifications) + "?limit=" + std::to_string(limit));
}

asio::awaitable<ApiResult<void>> ApiClient::accept_call(std::string call_id) const {
  auto path = call_path(call_id, CallVerb::Accept);
  // Marked unsent, as no request was formed.
  if (!path) return failed<void>(ApiError::Transport{"the call id cannot be sent as a path segment", false, true});
  return send(Method::Post, std::move(*path), std::nullopt, Bearer::IfHeld);
}

asio::awaitable<ApiResult<void>> ApiClient::decline_call(std::string call_id) const {
  auto path = call_path(call_id, CallVerb::Decline);
  if (!path) return failed<void>(ApiError::Transport{"the call id cannot be sent as a path segment", false, true});
  return send(Method::Post, std::move(*path), std::nullopt, Bearer::IfHeld);
}

}  // namespace brisel::api

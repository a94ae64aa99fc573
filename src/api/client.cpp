#include "api/client.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "support/async.hpp"
#include "support/url.hpp"

namespace brisel::api {

namespace {

// Answers of this API are small; a larger one is treated as unreadable rather than let
// a misbehaving peer grow memory without bound.
constexpr std::size_t kMaxAnswerBytes = std::size_t{8} * 1024 * 1024;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

bool global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A header value must not carry bytes that end or split the header line.
bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::string debug_quote(std::string_view text) {
  if (auto q = support::json::quote(text)) return *q;
  return "\"" + std::string(text) + "\"";
}

// What the transfer callbacks see; they must never throw into libcurl.
struct Transfer {
  CURL* handle = nullptr;
  bool read_body = true;
  bool headers_complete = false;
  bool stopped_after_headers = false;
  bool too_large = false;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;  // an interim 1xx block; the final answer follows
  transfer->headers_complete = true;
  if (!transfer->read_body && code >= 200 && code <= 299) {
    // The caller does not want this answer's body: stop here, unread.
    transfer->stopped_after_headers = true;
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->body.size() + length > kMaxAnswerBytes) {
    transfer->too_large = true;
    return 0;
  }
  try {
    transfer->body.append(data, length);
  } catch (...) {
    transfer->too_large = true;
    return 0;
  }
  return length;
}

const char* method_word(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

}  // namespace

struct ApiClient::Impl {
  std::string base_url;
  ApiClientOptions options;

  mutable std::mutex token_mutex;
  std::optional<std::string> token;

  // Finished handles keep their connections open; a request takes one or makes a new one.
  std::mutex idle_mutex;
  std::vector<CurlEasy> idle;

  static constexpr std::size_t kMaxIdleHandles = 4;

  [[nodiscard]] std::optional<std::string> current_token() const {
    const std::lock_guard lock(token_mutex);
    return token;
  }

  CurlEasy acquire() {
    {
      const std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CurlEasy handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  void release(CurlEasy handle) {
    const std::lock_guard lock(idle_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  // Sets everything that does not depend on the request; the first failure's code.
  CURLcode configure(CURL* handle) const {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, options.timeout.count())));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // The target goes out exactly as built: no dot-segment squashing.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
    if (options.ca_file) set(CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.ca_pem) {
      curl_blob blob{const_cast<char*>(options.ca_pem->data()), options.ca_pem->size(), CURL_BLOB_COPY};
      set(CURLOPT_CAINFO_BLOB, &blob);
    }
    return rc;
  }

  [[nodiscard]] ApiResult<std::string> perform(Method method, const std::string& path,
                                               const std::optional<std::string>& json_body, bool with_bearer,
                                               bool read_body) {
    std::optional<std::string> bearer_token;
    if (with_bearer) bearer_token = current_token();
    if (bearer_token && !header_safe(*bearer_token))
      return std::unexpected(ApiError::Transport{"the access token cannot be sent in a header"});

    CurlEasy handle = acquire();
    if (!handle) return std::unexpected(ApiError::Transport{"libcurl could not create a transfer"});
    CURL* h = handle.get();

    const std::string url = base_url + path;
    Transfer transfer;
    transfer.handle = h;
    transfer.read_body = read_body;
    char error_buffer[CURL_ERROR_SIZE] = {};

    CurlList headers;
    auto add_header = [&headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return false;
      static_cast<void>(headers.release());
      headers.reset(grown);
      return true;
    };
    bool headers_ok = true;
    if (bearer_token) headers_ok = headers_ok && add_header("Authorization: Bearer " + *bearer_token);
    // An empty "Content-Type:" removes libcurl's form type from a POST without a body.
    headers_ok = headers_ok && add_header(json_body ? "Content-Type: application/json" : "Content-Type:");
    headers_ok = headers_ok && add_header("Expect:");
    if (!headers_ok) return std::unexpected(ApiError::Transport{"libcurl could not build the request headers"});

    CURLcode rc = configure(h);
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &transfer);
    // libcurl silently sends a request again when a reused connection turns out dead. A
    // POST (a token refresh above all: a second send presents the rotated-away token and
    // signs the user out) must reach the service at most once, so it gets its own connection.
    set(CURLOPT_FRESH_CONNECT, method == Method::Post ? 1L : 0L);
    static constexpr char kEmpty[] = "";
    const bool sends_body = json_body.has_value() || method == Method::Post || method == Method::Put;
    if (method == Method::Get && !json_body) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      if (method != Method::Post) set(CURLOPT_CUSTOMREQUEST, method_word(method));
      if (sends_body) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body ? json_body->size() : 0));
        set(CURLOPT_POSTFIELDS, json_body ? json_body->c_str() : kEmpty);
      }
    }
    if (rc != CURLE_OK) return std::unexpected(ApiError::Transport{curl_easy_strerror(rc)});

    rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    std::string failure_text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    // The handle still points at this frame's buffers; forget them (open connections stay).
    curl_easy_reset(h);
    release(std::move(handle));

    const auto status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
    const bool success = status >= 200 && status <= 299;

    if (transfer.stopped_after_headers) return std::string{};
    if (rc != CURLE_OK && !transfer.headers_complete) return std::unexpected(ApiError::Transport{failure_text});
    if (!success) {
      // A failed answer whose body could not be read still carries its status.
      if (rc != CURLE_OK) return std::unexpected(ApiError::from_response(status, {}));
      return std::unexpected(ApiError::from_response(status, transfer.body));
    }
    if (rc != CURLE_OK) {
      if (transfer.too_large) return std::unexpected(ApiError::Decode{"answer body too large"});
      return std::unexpected(ApiError::Decode{"answer body could not be read: " + failure_text});
    }
    if (!read_body) return std::string{};
    return std::move(transfer.body);
  }
};

namespace {

asio::awaitable<ApiResult<std::string>> run_request(std::shared_ptr<ApiClient::Impl> impl, asio::thread_pool* pool,
                                                    Method method, std::string path,
                                                    std::optional<std::string> json_body, bool with_bearer,
                                                    bool read_body) {
  // A named callable: g++ 12 destroys a temporary lambda inside a co_await expression twice.
  auto work = [impl = std::move(impl), method, path = std::move(path), body = std::move(json_body), with_bearer,
               read_body]() -> ApiResult<std::string> {
    try {
      return impl->perform(method, path, body, with_bearer, read_body);
    } catch (const std::exception&) {
      return std::unexpected(ApiError::Transport{"the request could not be made"});
    }
  };
  co_return co_await support::run_blocking(*pool, std::move(work));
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
  path += encode_path_segment(call_id);
  path += verb == CallVerb::Accept ? "/accept" : "/decline";
  return path;
}

// ---- ApiClient --------------------------------------------------------------------------

ApiResult<ApiClient> ApiClient::create(std::string base_url, asio::thread_pool& blocking_pool,
                                       ApiClientOptions options) {
  if (!global_init_ok()) return std::unexpected(ApiError::Transport{"libcurl could not be initialised"});
  auto impl = std::make_shared<Impl>();
  impl->base_url = std::move(base_url);
  impl->options = std::move(options);
  // Build one transfer now so that an option this libcurl lacks fails here, not later.
  CurlEasy handle(curl_easy_init());
  if (!handle) return std::unexpected(ApiError::Transport{"libcurl could not create a transfer"});
  if (const CURLcode rc = impl->configure(handle.get()); rc != CURLE_OK)
    return std::unexpected(ApiError::Transport{curl_easy_strerror(rc)});
  curl_easy_reset(handle.get());
  impl->release(std::move(handle));
  return ApiClient(std::move(impl), blocking_pool);
}

ApiClient::ApiClient(std::shared_ptr<Impl> impl, asio::thread_pool& pool) : impl_(std::move(impl)), pool_(&pool) {}

ApiClient::~ApiClient() = default;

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

void ApiClient::set_access_token(std::optional<std::string> token) {
  const std::lock_guard lock(impl_->token_mutex);
  impl_->token = std::move(token);
}

asio::awaitable<ApiResult<std::string>> ApiClient::exchange(Method method, std::string path,
                                                            std::optional<std::string> json_body, Bearer bearer) const {
  return run_request(impl_, pool_, method, std::move(path), std::move(json_body), bearer == Bearer::IfHeld,
                     /*read_body=*/true);
}

asio::awaitable<ApiResult<void>> ApiClient::send(Method method, std::string path, std::optional<std::string> json_body,
                                                 Bearer bearer) const {
  return drop_body(run_request(impl_, pool_, method, std::move(path), std::move(json_body), bearer == Bearer::IfHeld,
                               /*read_body=*/false));
}

asio::awaitable<ApiResult<void>> ApiClient::send_authed(Method method, std::string path,
                                                        std::optional<std::string> json_body) const {
  return send(method, std::move(path), std::move(json_body), Bearer::IfHeld);
}

asio::awaitable<ApiResult<void>> ApiClient::send_authed_empty(Method method, std::string path) const {
  return send(method, std::move(path), std::nullopt, Bearer::IfHeld);
}

asio::awaitable<ApiResult<dto::DesktopSessionTokens>> ApiClient::exchange_code(
    const dto::DesktopExchangeRequest& request) const {
  return post_json<dto::DesktopSessionTokens>(std::string(paths::kDesktopExchange), request);
}

asio::awaitable<ApiResult<dto::DesktopSessionTokens>> ApiClient::refresh(
    const dto::DesktopRefreshRequest& request) const {
  return post_json<dto::DesktopSessionTokens>(std::string(paths::kDesktopRefresh), request);
}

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
  if (!body) return failed<void>(std::move(body.error()));
  return send(Method::Put, std::string(paths::kRealtimeStatus), std::move(*body), Bearer::IfHeld);
}

asio::awaitable<ApiResult<void>> ApiClient::clear_status() const {
  return send(Method::Delete, std::string(paths::kRealtimeStatus), std::nullopt, Bearer::IfHeld);
}

asio::awaitable<ApiResult<std::string>> ApiClient::create_realtime_session() const {
  return ticket_of(read_as<dto::RealtimeSession>(
      exchange(Method::Post, std::string(paths::kRealtimeSession), std::nullopt, Bearer::IfHeld)));
}

asio::awaitable<ApiResult<dto::NotificationList>> ApiClient::list_notifications(std::uint32_t limit) const {
  return get_json<dto::NotificationList>(std::string(paths::kNotifications) + "?limit=" + std::to_string(limit));
}

asio::awaitable<ApiResult<void>> ApiClient::accept_call(std::string call_id) const {
  auto path = call_path(call_id, CallVerb::Accept);
  if (!path) return failed<void>(ApiError::Transport{"the call id cannot be sent as a path segment"});
  return send(Method::Post, std::move(*path), std::nullopt, Bearer::IfHeld);
}

asio::awaitable<ApiResult<void>> ApiClient::decline_call(std::string call_id) const {
  auto path = call_path(call_id, CallVerb::Decline);
  if (!path) return failed<void>(ApiError::Transport{"the call id cannot be sent as a path segment"});
  return send(Method::Post, std::move(*path), std::nullopt, Bearer::IfHeld);
}

}  // namespace brisel::api

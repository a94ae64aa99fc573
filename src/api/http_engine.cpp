#include "api/http_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include <curl/curl.h>
#include <sys/socket.h>

namespace brisel::api {

namespace {

// Answers of this API are small; a larger one is treated as unreadable rather than let
// a misbehaving peer grow memory without bound.
constexpr std::size_t kMaxAnswerBytes = std::size_t{8} * 1024 * 1024;
// The longest the engine's thread sleeps without being woken; libcurl's own timers and
// sockets wake it earlier, and every submit, cancel and shutdown wakes it at once. Long, so
// that an idle application is not woken every second for nothing.
constexpr int kIdlePollMs = 60'000;

constexpr std::string_view kCancelled = "the request was cancelled";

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

CURLM* as_multi(void* multi) {
  return static_cast<CURLM*>(multi);
}

long timeout_ms(std::chrono::milliseconds limit) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, LONG_MAX));
}

// Failures that end a transfer before any byte of the request was written: no name, no
// connection, no TLS session.
bool before_sending(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

// Opened close-on-exec: a program the application starts (a web process, the sound player,
// the folder opener) must not inherit a kept-alive connection and hold it open.
curl_socket_t open_socket_closed_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Sets everything that does not depend on the request; the first failure's code.
CURLcode configure(CURL* handle, const ApiClientOptions& options) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket_closed_on_exec);
  set(CURLOPT_TIMEOUT_MS, timeout_ms(options.timeout));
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

ApiError cancelled() {
  return ApiError::Transport{std::string(kCancelled)};
}

}  // namespace

// One transfer: its handle and every buffer libcurl points into, kept at a fixed address
// from the moment it is configured until it leaves the multi handle.
struct HttpEngine::Job {
  std::uint64_t id = 0;
  HttpRequest request;
  Completion done;
  CurlEasy handle;
  CurlList headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool headers_complete = false;
  bool stopped_after_headers = false;
  bool too_large = false;
  std::string body;

  // Builds the transfer; a Transport error when libcurl refuses it.
  std::optional<ApiError> prepare(const ApiClientOptions& options);
  [[nodiscard]] ApiResult<std::string> result(CURLcode rc) const;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;
};

std::size_t HttpEngine::Job::on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* job = static_cast<Job*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(job->handle.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;  // an interim 1xx block; the final answer follows
  job->headers_complete = true;
  if (!job->request.read_body && code >= 200 && code <= 299) {
    // The caller does not want this answer's body: stop here, unread.
    job->stopped_after_headers = true;
    return 0;
  }
  return length;
}

std::size_t HttpEngine::Job::on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* job = static_cast<Job*>(user);
  const std::size_t length = size * count;
  if (job->body.size() + length > kMaxAnswerBytes) {
    job->too_large = true;
    return 0;
  }
  try {
    job->body.append(data, length);
  } catch (...) {
    job->too_large = true;
    return 0;
  }
  return length;
}

std::optional<ApiError> HttpEngine::Job::prepare(const ApiClientOptions& options) {
  handle.reset(curl_easy_init());
  if (!handle) return ApiError::Transport{"libcurl could not create a transfer"};
  CURL* h = handle.get();

  auto add_header = [this](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    static_cast<void>(headers.release());
    headers.reset(grown);
    return true;
  };
  bool headers_ok = true;
  if (request.bearer_token) headers_ok = headers_ok && add_header("Authorization: Bearer " + *request.bearer_token);
  // An empty "Content-Type:" removes libcurl's form type from a POST without a body.
  headers_ok = headers_ok && add_header(request.json_body ? "Content-Type: application/json" : "Content-Type:");
  headers_ok = headers_ok && add_header("Expect:");
  if (!headers_ok) return ApiError::Transport{"libcurl could not build the request headers"};

  CURLcode rc = configure(h, options);
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, timeout_ms(*request.timeout));
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &Job::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Job::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PRIVATE, this);
  // libcurl silently sends a request again when a reused connection turns out dead. A
  // POST (a token refresh above all: a second send presents the rotated-away token and
  // signs the user out) must reach the service at most once, so it gets its own connection.
  set(CURLOPT_FRESH_CONNECT, request.method == Method::Post ? 1L : 0L);
  static constexpr char kEmpty[] = "";
  const bool sends_body =
      request.json_body.has_value() || request.method == Method::Post || request.method == Method::Put;
  if (request.method == Method::Get && !request.json_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != Method::Post) set(CURLOPT_CUSTOMREQUEST, method_word(request.method));
    if (sends_body) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body ? request.json_body->size() : 0));
      set(CURLOPT_POSTFIELDS, request.json_body ? request.json_body->c_str() : kEmpty);
    }
  }
  if (rc != CURLE_OK) return ApiError::Transport{curl_easy_strerror(rc)};
  return std::nullopt;
}

ApiResult<std::string> HttpEngine::Job::result(CURLcode rc) const {
  long code = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
  const std::string failure_text = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
  const auto status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
  const bool success = status >= 200 && status <= 299;

  if (stopped_after_headers) return std::string{};
  if (rc != CURLE_OK && !headers_complete) {
    // A request none of whose bytes was written cannot have been carried out; libcurl
    // counts what it wrote (a dead kept-alive connection's first try included).
    long written = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_REQUEST_SIZE, &written);
    return std::unexpected(
        ApiError::Transport{failure_text, rc == CURLE_OPERATION_TIMEDOUT, before_sending(rc) || written == 0});
  }
  if (!success) {
    // A failed answer whose body could not be read still carries its status.
    if (rc != CURLE_OK) return std::unexpected(ApiError::from_response(status, {}));
    return std::unexpected(ApiError::from_response(status, body));
  }
  if (rc != CURLE_OK) {
    if (too_large) return std::unexpected(ApiError::Decode{"answer body too large"});
    return std::unexpected(ApiError::Decode{"answer body could not be read: " + failure_text});
  }
  if (!request.read_body) return std::string{};
  return body;
}

namespace {

void complete(HttpEngine::Completion& done, ApiResult<std::string> result) noexcept {
  if (!done) return;
  try {
    done(std::move(result));
  } catch (...) {
    // A completion only hands the result on; nothing may escape into libcurl's loop.
  }
}

}  // namespace

ApiResult<std::shared_ptr<HttpEngine>> HttpEngine::start(ApiClientOptions options) {
  if (!global_init_ok()) return std::unexpected(ApiError::Transport{"libcurl could not be initialised"});
  // Build one transfer now so that an option this libcurl lacks fails here, not later.
  CurlEasy probe(curl_easy_init());
  if (!probe) return std::unexpected(ApiError::Transport{"libcurl could not create a transfer"});
  if (const CURLcode rc = configure(probe.get(), options); rc != CURLE_OK)
    return std::unexpected(ApiError::Transport{curl_easy_strerror(rc)});
  probe.reset();

  std::shared_ptr<HttpEngine> engine(new HttpEngine(std::move(options)));
  engine->multi_ = curl_multi_init();
  if (engine->multi_ == nullptr) return std::unexpected(ApiError::Transport{"libcurl could not create its engine"});
  try {
    engine->thread_ = std::thread([raw = engine.get()] {
      pthread_setname_np(pthread_self(), "brisel-http");
      raw->run();
    });
  } catch (const std::exception&) {
    return std::unexpected(ApiError::Transport{"the HTTP thread could not be started"});
  }
  return engine;
}

HttpEngine::HttpEngine(ApiClientOptions options) : options_(std::move(options)) {}

HttpEngine::~HttpEngine() {
  shutdown();
  if (multi_ != nullptr) curl_multi_cleanup(as_multi(multi_));
}

void HttpEngine::wake() {
  if (multi_ != nullptr) curl_multi_wakeup(as_multi(multi_));
}

std::uint64_t HttpEngine::next_id() {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++last_id_;
  named_.insert(id);
  return id;
}

void HttpEngine::submit(std::uint64_t id, HttpRequest request, Completion done) {
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    named_.erase(id);
    refused = stopping_ || cancelled_early_.erase(id) > 0;
    if (!refused) {
      auto job = std::make_unique<Job>();
      job->id = id;
      job->request = std::move(request);
      job->done = std::move(done);
      incoming_.push_back(std::move(job));
      ++in_flight_;
    }
  }
  if (refused) {
    complete(done, std::unexpected(cancelled()));
    return;
  }
  wake();
}

void HttpEngine::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (named_.contains(id)) {
      cancelled_early_.insert(id);
      return;
    }
    cancels_.push_back(id);
  }
  wake();
}

std::size_t HttpEngine::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void HttpEngine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  std::lock_guard join_lock(join_mutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside a completion: the loop ends by itself.
    thread_.detach();
    return;
  }
  thread_.join();
}

void HttpEngine::run() {
  CURLM* multi = as_multi(multi_);
  std::map<std::uint64_t, std::unique_ptr<Job>> active;

  auto finish = [&](std::unique_ptr<Job> job, ApiResult<std::string> result) {
    Completion done = std::move(job->done);
    job.reset();  // the handle and its buffers go before the caller hears back
    {
      std::lock_guard lock(mutex_);
      --in_flight_;
    }
    complete(done, std::move(result));
  };
  auto remove = [&](std::uint64_t id) -> std::unique_ptr<Job> {
    auto it = active.find(id);
    if (it == active.end()) return nullptr;
    auto job = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, job->handle.get());
    return job;
  };

  for (;;) {
    std::vector<std::unique_ptr<Job>> incoming;
    std::vector<std::uint64_t> cancels;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(incoming_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    for (auto& job : incoming) {
      if (auto refused = job->prepare(options_)) {
        finish(std::move(job), std::unexpected(std::move(*refused)));
        continue;
      }
      if (curl_multi_add_handle(multi, job->handle.get()) != CURLM_OK) {
        finish(std::move(job), std::unexpected(ApiError::Transport{"libcurl could not start the transfer"}));
        continue;
      }
      const auto id = job->id;
      active.emplace(id, std::move(job));
    }
    for (const auto id : cancels) {
      if (auto job = remove(id)) finish(std::move(job), std::unexpected(cancelled()));
    }
    if (stopping) {
      while (!active.empty()) {
        const auto id = active.begin()->first;
        finish(remove(id), std::unexpected(cancelled()));
      }
      return;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Job* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode rc = message->data.result;
      if (raw == nullptr) continue;
      const auto id = raw->id;
      auto job = remove(id);
      if (!job) continue;
      auto result = job->result(rc);
      finish(std::move(job), std::move(result));
    }
    curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
  }
}

}  // namespace brisel::api

// Every HTTP transfer of the API client runs here: one thread drives libcurl's multi
// interface for all of them, so a slow or held request costs a socket, never a thread,
// and cannot delay another. Transfers can be cancelled one by one, and all at once when
// the application ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.hpp"

namespace brisel::api {

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  // Sent as "Authorization: Bearer …" when present; checked by the caller to hold no
  // byte that ends a header line.
  std::optional<std::string> bearer_token;
  // Sent as application/json when present.
  std::optional<std::string> json_body;
  // False: a 2xx answer is taken at its headers and its body is never read.
  bool read_body = true;
  // The whole request's limit in place of the client's.
  std::optional<std::chrono::milliseconds> timeout;
};

class HttpEngine {
 public:
  // Called exactly once per submitted request, on the engine's thread (or on the
  // submitting thread when the engine has been shut down). It must not block.
  using Completion = std::move_only_function<void(ApiResult<std::string>)>;

  // Starts the engine's thread. Fails when libcurl cannot be set up or lacks an option
  // the client needs.
  [[nodiscard]] static ApiResult<std::shared_ptr<HttpEngine>> start(ApiClientOptions options);

  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;
  ~HttpEngine();

  // A request is named before it is submitted, so that a cancellation arriving in between
  // still finds it.
  [[nodiscard]] std::uint64_t next_id();
  void submit(std::uint64_t id, HttpRequest request, Completion done);
  // Ends the transfer with ApiError::Transport "the request was cancelled"; nothing for a
  // request that has already completed.
  void cancel(std::uint64_t id);
  // Cancels every transfer in flight and refuses every later one; when it returns, every
  // completion has been called. Idempotent.
  void shutdown();

  // Requests submitted and not yet completed.
  [[nodiscard]] std::size_t in_flight() const;

  struct Job;

 private:
  explicit HttpEngine(ApiClientOptions options);
  void run();
  void wake();

  ApiClientOptions options_;
  void* multi_ = nullptr;  // CURLM*, touched by the engine's thread only after start

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::set<std::uint64_t> named_;            // named, not yet submitted
  std::set<std::uint64_t> cancelled_early_;  // cancelled while only named
  std::uint64_t last_id_ = 0;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace brisel::api

// What the local service's translation units share: its state (Service::Impl), the queue
// of an accepted WebSocket and the helpers of the HTTP sessions.
//
// The sessions are templates of the stream they run on (service_session.hpp), instantiated
// once on plain TCP (service_plain.cpp) and once on TLS (service_tls.cpp): the two are most
// of the service's compile time, and as files of their own they compile side by side. Only
// those two include Beast's HTTP, WebSocket and TLS layers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "devservice/model.hpp"
#include "devservice/service.hpp"
#include "devservice/tls_material.hpp"
#include "devservice/web_app.hpp"

namespace brisel::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

inline constexpr std::string_view kRealtimePath = "/api/v1/realtime/ws";
inline constexpr auto kForever = asio::steady_timer::time_point::max();

// Posts work to the I/O thread for as long as the service lives; afterwards it is dropped,
// so a Hold released after the service ended touches nothing.
class Life {
 public:
  explicit Life(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(mutex_);
    if (!executor_) return false;
    asio::post(*executor_, std::forward<F>(f));
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    executor_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<asio::any_io_executor> executor_;
};

// Lets the realtime socket go silent without closing: a read that completes while silent
// is parked until the silence ends, so the WebSocket layer sees no frames and no pings, and
// so sends no pongs.
struct PauseState {
  struct Parked {
    virtual ~Parked() = default;
    virtual void resume() = 0;
  };
  explicit PauseState(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  bool paused = false;
  std::unique_ptr<Parked> parked;

  void set(bool pause) {
    paused = pause;
    if (!pause && parked) {
      // Resumed from a fresh handler: the reader must not run inside the caller's frame.
      asio::post(executor, [p = std::exchange(parked, nullptr)] { p->resume(); });
    }
  }
};

struct OutText {
  std::string text;
};
struct OutBinary {
  std::string bytes;
};
struct OutPing {
  std::string payload;
};
struct OutClose {
  std::uint16_t code;
  std::string reason;
};
struct OutEndTcp {
  bool reset = false;  // RST instead of FIN
};
using Outbound = std::variant<OutText, OutBinary, OutPing, OutClose, OutEndTcp>;

inline bool is_data(const Outbound& item) {
  return std::holds_alternative<OutText>(item) || std::holds_alternative<OutBinary>(item) ||
         std::holds_alternative<OutPing>(item);
}

// One accepted WebSocket. The queue, the flags and the wake pointer belong to the I/O
// thread; `info` is guarded by the service mutex.
struct WsConn {
  explicit WsConn(asio::any_io_executor e) : pause(std::make_shared<PauseState>(std::move(e))) {}
  std::deque<Outbound> queue;
  bool silent = false;
  asio::steady_timer* wake = nullptr;  // the writer's timer while it runs
  std::shared_ptr<PauseState> pause;
  WsConnectionInfo info;

  void nudge() const {
    if (wake != nullptr) wake->cancel();
  }
};

LoggedRequest to_logged(const http::request<http::string_body>& request, Origin origin);
http::response<http::string_body> to_response(unsigned status, const std::vector<Header>& headers, std::string body,
                                              unsigned version, bool keep_alive);
asio::awaitable<void> wait_forever();
// {"type":"pong","id":…} for a client's {"type":"ping","id":…}.
std::optional<std::string> heartbeat_answer(const std::string& text);

struct Service::Impl {
  explicit Impl(Options o) : options(std::move(o)), model(options), web(model, options) {}

  Options options;
  Model model;
  WebApp web;
  std::optional<TlsMaterial> tls;
  std::optional<ssl::context> ssl_context;
  // For Options::api_also_tls: the context of the API port's TLS connections.
  std::optional<ssl::context> api_tls_context;
  std::string ca_file;
  std::optional<SeededUser> demo;

  std::optional<asio::io_context> io;
  std::shared_ptr<Life> life;
  std::thread thread;
  std::uint16_t api_port = 0;
  std::uint16_t web_port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable events_cv;
  std::uint64_t events = 0;
  std::vector<LoggedRequest> log;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedAnswer>> scripts;
  std::map<std::string, Answer, std::less<>> files;
  std::map<std::uint64_t, std::shared_ptr<WsConn>> connections;
  std::uint64_t next_connection = 1;
  std::vector<std::string> ws_texts;

  void changed() {
    // Called with mutex held.
    ++events;
    events_cv.notify_all();
  }

  [[nodiscard]] std::string scheme(bool websocket_form) const {
    if (websocket_form) return options.tls ? "wss" : "ws";
    return options.tls ? "https" : "http";
  }
  [[nodiscard]] std::string url(bool websocket_form, std::uint16_t port) const {
    return scheme(websocket_form) + "://" + options.host + ":" + std::to_string(port);
  }
  [[nodiscard]] std::string allowed_origin() const {
    return options.allowed_origin.empty() ? url(false, web_port) : options.allowed_origin;
  }

  std::optional<ScriptedAnswer> pop_script(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    for (const auto& key : {std::pair{method, path}, std::pair{std::string("*"), path}}) {
      const auto it = scripts.find(key);
      if (it == scripts.end() || it->second.empty()) continue;
      auto answer = std::move(it->second.front());
      it->second.pop_front();
      return answer;
    }
    return std::nullopt;
  }

  std::optional<Answer> served_file(std::string_view path) const {
    {
      std::lock_guard lock(mutex);
      const auto it = files.find(path);
      if (it != files.end()) return it->second;
    }
    return update_file(path);
  }

  // A file of Options::update_dir, read now: a package made while the service runs is served.
  std::optional<Answer> update_file(std::string_view path) const {
    if (!options.update_dir) return std::nullopt;
    constexpr std::string_view kManifest = "/manifests/desktop-updater.json";
    constexpr std::string_view kReleases = "/releases/";
    std::string name;
    std::string type = "application/octet-stream";
    if (path == kManifest) {
      name = "desktop-updater.json";
      type = "application/json";
    } else if (path.starts_with(kReleases)) {
      name = path.substr(kReleases.size());
      // One plain name inside the folder: no separator, no escape, nothing hidden.
      if (name.empty() || name.front() == '.' || name.find_first_of("/\\%") != std::string::npos) return std::nullopt;
    } else {
      return std::nullopt;
    }
    std::ifstream in(*options.update_dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    return Answer{200, {{"Content-Type", type}}, body.str()};
  }

  void record(const LoggedRequest& request) {
    std::lock_guard lock(mutex);
    log.push_back(request);
    changed();
  }

  // Runs on the I/O thread.
  void enqueue(const std::shared_ptr<WsConn>& conn, Outbound item) {
    conn->queue.push_back(std::move(item));
    conn->nudge();
  }

  std::size_t for_open(const std::function<bool(const WsConn&)>& filter,
                       const std::function<void(const std::shared_ptr<WsConn>&)>& action) {
    std::vector<std::shared_ptr<WsConn>> targets;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, conn] : connections)
        if (conn->info.open && filter(*conn)) targets.push_back(conn);
    }
    for (const auto& conn : targets) life->post([conn, action] { action(conn); });
    return targets.size();
  }

  void push_to_user_now(const std::string& user_id, const std::string& text) {
    std::vector<std::shared_ptr<WsConn>> targets;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, conn] : connections)
        if (conn->info.open && conn->info.user_id == user_id) targets.push_back(conn);
    }
    for (const auto& conn : targets) enqueue(conn, OutText{text});
  }

  asio::awaitable<void> listen(tcp::acceptor acceptor, Origin origin);
  asio::awaitable<void> detect_and_serve(beast::tcp_stream stream, Origin origin);
  template <class Stream>
  asio::awaitable<void> serve(Stream stream, Origin origin, beast::flat_buffer buffer = {});
  template <class Stream>
  asio::awaitable<bool> apply_script(Stream& stream, const ScriptedAnswer& answer);
  template <class Stream>
  asio::awaitable<void> websocket_session(Stream stream, http::request<http::string_body> request, LoggedRequest logged,
                                          TicketHolder holder);
};

using PlainStream = beast::tcp_stream;
// Asio's TLS stream, as the application's link uses: clang cannot call the teardown of
// Beast's own TLS stream through the pausable layer (it takes the stream's friend
// declaration and its definition for two functions).
using TlsStream = ssl::stream<beast::tcp_stream>;
extern template asio::awaitable<void> Service::Impl::serve<PlainStream>(PlainStream stream, Origin origin,
                                                                        beast::flat_buffer buffer);
extern template asio::awaitable<void> Service::Impl::serve<TlsStream>(TlsStream stream, Origin origin,
                                                                      beast::flat_buffer buffer);

}  // namespace brisel::devservice

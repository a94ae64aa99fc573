// The networking of the local service: listeners, HTTP sessions, scripting and the realtime
// WebSocket. The only translation unit of the service that includes Beast.
#include "devservice/service.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "devservice/hold_state.hpp"
#include "devservice/model.hpp"
#include "devservice/tls_material.hpp"
#include "devservice/web_app.hpp"
#include "support/url.hpp"

namespace brisel::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

constexpr std::string_view kRealtimePath = "/api/v1/realtime/ws";
constexpr auto kForever = asio::steady_timer::time_point::max();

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

template <class Next>
class PausableStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  PausableStream(Next next, std::shared_ptr<PauseState> state) : next_(std::move(next)), state_(std::move(state)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          using Handler = decltype(handler);
          next_.async_read_some(b, [state = state_, h = std::move(handler)](error_code ec, std::size_t n) mutable {
            if (!state->paused) return std::move(h)(ec, n);
            struct Parked final : PauseState::Parked {
              Parked(Handler hh, error_code e, std::size_t c) : handler(std::move(hh)), ec(e), n(c) {}
              void resume() override { std::move(handler)(ec, n); }
              Handler handler;
              error_code ec;
              std::size_t n;
            };
            state->parked = std::make_unique<Parked>(std::move(h), ec, n);
          });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  std::shared_ptr<PauseState> state_;
};

template <class Next>
void teardown(beast::role_type role, PausableStream<Next>& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, PausableStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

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

bool is_data(const Outbound& item) {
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

std::string status_text(unsigned status) {
  if (http::to_status_class(status) == http::status_class::unknown ||
      http::int_to_status(status) == http::status::unknown)
    return "Scripted";
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

}  // namespace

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

namespace {

LoggedRequest to_logged(const http::request<http::string_body>& request, Origin origin) {
  LoggedRequest logged;
  logged.origin = origin;
  logged.method = std::string(request.method_string());
  logged.target = std::string(request.target());
  const auto q = logged.target.find('?');
  logged.path = logged.target.substr(0, q);
  if (q != std::string::npos) logged.query = logged.target.substr(q + 1);
  for (const auto& field : request)
    logged.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  logged.body = request.body();
  return logged;
}

http::response<http::string_body> to_response(unsigned status, const std::vector<Header>& headers, std::string body,
                                              unsigned version, bool keep_alive) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(status);
  response.reason(status_text(status));
  bool has_type = false;
  for (const auto& h : headers) {
    if (beast::iequals(h.name, "Content-Type")) has_type = true;
    response.insert(h.name, h.value);
  }
  if (!has_type && !body.empty()) response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

template <class Stream>
void reset_connection(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

template <class Stream>
void close_connection(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kForever);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> Service::Impl::listen(tcp::acceptor acceptor, Origin origin) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    const auto executor = socket.get_executor();
    if (ssl_context) {
      // Asio's TLS stream, as the application's link uses: clang cannot call the teardown of
      // Beast's own TLS stream through the pausable layer (it takes the stream's friend
      // declaration and its definition for two functions).
      asio::co_spawn(executor, serve(ssl::stream<beast::tcp_stream>(std::move(socket), *ssl_context), origin),
                     asio::detached);
    } else if (api_tls_context && origin == Origin::Api) {
      asio::co_spawn(executor, detect_and_serve(beast::tcp_stream(std::move(socket)), origin), asio::detached);
    } else {
      asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), origin), asio::detached);
    }
  }
}

// A TLS client speaks first with a handshake record; anything else is taken as plain HTTP.
// The bytes read to tell them apart are handed on to the handshake or the request parser.
asio::awaitable<void> Service::Impl::detect_and_serve(beast::tcp_stream stream, Origin origin) {
  beast::flat_buffer buffer;
  error_code ec;
  stream.expires_after(std::chrono::seconds(30));
  const bool tls_client = co_await beast::async_detect_ssl(stream, buffer, asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return;
  if (tls_client) {
    ssl::stream<beast::tcp_stream> secured(std::move(stream), *api_tls_context);
    auto task = serve(std::move(secured), origin, std::move(buffer));
    co_await std::move(task);
  } else {
    auto task = serve(std::move(stream), origin, std::move(buffer));
    co_await std::move(task);
  }
}

// Delay, hold and fault of a scripted answer; false when the connection is gone.
template <class Stream>
asio::awaitable<bool> Service::Impl::apply_script(Stream& stream, const ScriptedAnswer& answer) {
  const auto executor = co_await asio::this_coro::executor;
  if (answer.delay.count() > 0) {
    asio::steady_timer timer(executor, answer.delay);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (answer.hold) {
    auto timer = std::make_shared<asio::steady_timer>(executor, kForever);
    std::weak_ptr<asio::steady_timer> weak = timer;
    const bool open = answer.hold->state()->arrive([weak, life = std::weak_ptr<Life>(life)] {
      if (const auto l = life.lock())
        l->post([weak] {
          if (const auto t = weak.lock()) t->cancel();
        });
    });
    if (!open) {
      error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  switch (answer.fault) {
    case Fault::None:
      co_return true;
    case Fault::Close:
      close_connection(stream);
      co_return false;
    case Fault::Reset:
      reset_connection(stream);
      co_return false;
    case Fault::Hang:
      co_await wait_forever();
      co_return false;
  }
  co_return false;
}

template <class Stream>
asio::awaitable<void> Service::Impl::serve(Stream stream, Origin origin, beast::flat_buffer buffer) {
  try {
    error_code ec;
    std::optional<std::string> server_name;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      // The bytes already read belong to the handshake.
      const auto read_ahead = buffer.data();
      const std::size_t used = co_await stream.async_handshake(ssl::stream_base::server, read_ahead,
                                                               asio::redirect_error(asio::use_awaitable, ec));
      buffer.consume(used);
      beast::get_lowest_layer(stream).expires_never();
      if (ec) co_return;
      if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) server_name = sni;
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(4 * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
            ec != asio::error::connection_reset && beast::get_lowest_layer(stream).socket().is_open()) {
          auto bad = to_response(400, {}, {}, 11, false);
          co_await http::async_write(stream, bad, asio::redirect_error(asio::use_awaitable, ec));
        }
        close_connection(stream);
        co_return;
      }
      auto request = parser.release();
      auto logged = to_logged(request, origin);
      logged.tls_server_name = server_name;
      record(logged);

      const bool realtime = origin == Origin::Api && logged.path == kRealtimePath;
      auto scripted = pop_script(logged.method, logged.path);
      std::optional<Answer> answer;
      if (scripted) {
        if (!co_await apply_script(stream, *scripted)) co_return;
        if (!scripted->use_model) answer = Answer{scripted->status, scripted->headers, scripted->body};
      }
      if (!answer && realtime && websocket::is_upgrade(request)) {
        const auto origins = logged.header_count("Origin");
        const auto request_origin = logged.header("Origin");
        std::optional<std::string> ticket;
        for (auto& [key, value] : support::parse_form_query(logged.query))
          if (key == "ticket" && !ticket) ticket = std::move(value);
        if (origins != 1 || request_origin != allowed_origin()) {
          answer = Answer::error(403, "origin_not_allowed", "The Origin is not allowed.");
        } else if (!ticket) {
          answer = Answer::error(401, "invalid_ticket", "A ticket is required.");
        } else if (auto holder = model.consume_ticket(*ticket)) {
          co_await websocket_session(std::move(stream), std::move(request), std::move(logged), std::move(*holder));
          co_return;
        } else {
          answer = Answer::error(401, "invalid_ticket", "The ticket is not valid.");
        }
      }
      if (!answer && realtime) answer = Answer::error(426, "upgrade_required", "A WebSocket upgrade is required.");
      if (!answer && origin == Origin::Api && logged.method == "GET") answer = served_file(logged.path);
      if (!answer) {
        answer = origin == Origin::Api
                     ? model.handle_api(logged).value_or(Answer::error(404, "not_found", "Not found."))
                     : web.handle(logged);
      }
      const bool keep_alive = request.keep_alive() && !(realtime && websocket::is_upgrade(request));
      auto response =
          to_response(answer->status, answer->headers, std::move(answer->body), request.version(), keep_alive);
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) {
        close_connection(stream);
        co_return;
      }
    }
  } catch (const std::exception&) {
    // A failing connection ends alone; the service goes on.
  }
}

namespace {

template <class WebSocket>
asio::awaitable<void> ws_reader(WebSocket& ws, std::shared_ptr<WsConn> conn, Service::Impl& impl);

}  // namespace

template <class Stream>
asio::awaitable<void> Service::Impl::websocket_session(Stream stream, http::request<http::string_body> request,
                                                       LoggedRequest logged, TicketHolder holder) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = std::make_shared<WsConn>(co_await asio::this_coro::executor);
  websocket::stream<PausableStream<Stream>> ws(PausableStream<Stream>(std::move(stream), conn->pause));
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws.read_message_max(1024 * 1024);
  ws.control_callback([this, conn](websocket::frame_type kind, beast::string_view) {
    std::lock_guard lock(mutex);
    if (kind == websocket::frame_type::ping) ++conn->info.pings_received;
    if (kind == websocket::frame_type::pong) ++conn->info.pongs_received;
    changed();
  });
  error_code ec;
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  {
    std::lock_guard lock(mutex);
    conn->info.id = next_connection++;
    conn->info.user_id = holder.user_id;
    conn->info.open = true;
    conn->info.upgrade = std::move(logged);
    connections.emplace(conn->info.id, conn);
    changed();
  }
  if (options.ready_frame) conn->queue.push_back(OutText{*options.ready_frame});

  auto writer = [](websocket::stream<PausableStream<Stream>>& socket,
                   std::shared_ptr<WsConn> c) -> asio::awaitable<void> {
    asio::steady_timer wake(co_await asio::this_coro::executor, kForever);
    c->wake = &wake;
    struct Unhook {
      WsConn& c;
      ~Unhook() { c.wake = nullptr; }
    } unhook{*c};
    for (;;) {
      while (c->queue.empty() || (c->silent && is_data(c->queue.front()))) {
        wake.expires_at(kForever);
        error_code wait_ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        if (wait_ec && wait_ec != asio::error::operation_aborted) co_return;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
      }
      auto item = std::move(c->queue.front());
      c->queue.pop_front();
      if (!is_data(item)) {
        // Closing ends the silence, or the reader would never see the end of its socket.
        c->silent = false;
        c->pause->set(false);
      }
      error_code write_ec;
      if (auto* text = std::get_if<OutText>(&item)) {
        socket.text(true);
        co_await socket.async_write(asio::buffer(text->text), asio::redirect_error(asio::use_awaitable, write_ec));
      } else if (auto* bytes = std::get_if<OutBinary>(&item)) {
        socket.binary(true);
        co_await socket.async_write(asio::buffer(bytes->bytes), asio::redirect_error(asio::use_awaitable, write_ec));
      } else if (auto* ping = std::get_if<OutPing>(&item)) {
        // Named: a string temporary inside a co_await operand (the rule in support/async.hpp).
        const websocket::ping_data payload(ping->payload.substr(0, 125));
        co_await socket.async_ping(payload, asio::redirect_error(asio::use_awaitable, write_ec));
      } else if (auto* close = std::get_if<OutClose>(&item)) {
        websocket::close_reason reason(static_cast<websocket::close_code>(close->code), close->reason.substr(0, 123));
        co_await socket.async_close(reason, asio::redirect_error(asio::use_awaitable, write_ec));
        beast::get_lowest_layer(socket).close();
      } else {
        auto& tcp_socket = beast::get_lowest_layer(socket).socket();
        if (std::get<OutEndTcp>(item).reset) tcp_socket.set_option(asio::socket_base::linger(true, 0), write_ec);
        tcp_socket.close(write_ec);
      }
      if (write_ec) beast::get_lowest_layer(socket).close();
    }
  };

  auto both = ws_reader(ws, conn, *this) || writer(ws, conn);
  co_await std::move(both);
  {
    std::lock_guard lock(mutex);
    conn->info.open = false;
    changed();
  }
}

namespace {

// {"type":"pong","id":…} for a client's {"type":"ping","id":…}.
std::optional<std::string> heartbeat_answer(const std::string& text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || message.value("type", nlohmann::json()) != "ping") return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return std::nullopt;
  return nlohmann::json{{"type", "pong"}, {"id", *id}}.dump();
}

template <class WebSocket>
asio::awaitable<void> ws_reader(WebSocket& ws, std::shared_ptr<WsConn> conn, Service::Impl& impl) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(impl.mutex);
      if (ec == websocket::error::closed) conn->info.client_close_code = static_cast<std::uint16_t>(ws.reason().code);
      impl.changed();
      co_return;
    }
    if (!ws.got_text()) continue;
    auto text = beast::buffers_to_string(buffer.data());
    auto answer = impl.options.answer_heartbeats ? heartbeat_answer(text) : std::nullopt;
    {
      std::lock_guard lock(impl.mutex);
      conn->info.received_texts.push_back(text);
      impl.ws_texts.push_back(std::move(text));
      impl.changed();
    }
    if (answer) impl.enqueue(conn, OutText{std::move(*answer)});
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& impl = *impl_;
  impl.io.emplace(1);
  impl.life = std::make_shared<Life>(impl.io->get_executor());
  if (impl.options.tls || impl.options.api_also_tls) {
    impl.tls = impl.options.tls_material ? *impl.options.tls_material : make_tls_material(impl.options.tls_names);
    auto& context = impl.options.tls ? impl.ssl_context : impl.api_tls_context;
    context.emplace(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    context->use_certificate_chain(asio::buffer(impl.tls->certificate_pem));
    context->use_private_key(asio::buffer(impl.tls->private_key_pem), ssl::context::pem);
    auto path =
        std::filesystem::temp_directory_path() / ("brisel-devservice-ca-" + random_token().substr(0, 16) + ".pem");
    std::ofstream(path) << impl.tls->ca_pem;
    impl.ca_file = path.string();
  }

  const auto bind = [&](std::uint16_t port) {
    tcp::acceptor acceptor(*impl.io);
    try {
      const tcp::endpoint endpoint(asio::ip::make_address(impl.options.host), port);
      acceptor.open(endpoint.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen();
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error("cannot listen on " + impl.options.host + ":" + std::to_string(port) + ": " + e.what());
    }
    return acceptor;
  };
  auto api = bind(impl.options.api_port);
  auto web = bind(impl.options.web_port);
  impl.api_port = api.local_endpoint().port();
  impl.web_port = web.local_endpoint().port();
  impl.web.set_origin(impl.url(false, impl.web_port));

  impl.model.set_pusher([&impl](const std::string& user_id, std::string text, std::chrono::milliseconds delay) {
    impl.life->post([&impl, user_id, text = std::move(text), delay]() mutable {
      if (delay.count() <= 0) return impl.push_to_user_now(user_id, text);
      auto timer = std::make_shared<asio::steady_timer>(*impl.io, delay);
      timer->async_wait([&impl, timer, user_id, text = std::move(text)](error_code ec) {
        if (!ec) impl.push_to_user_now(user_id, text);
      });
    });
  });
  if (auto restored = impl.model.restore(); !restored) {
    // A damaged file is kept for a look, never silently overwritten.
    auto aside = *impl.options.state_file;
    aside += ".unreadable";
    std::error_code ec;
    std::filesystem::rename(*impl.options.state_file, aside, ec);
    std::fprintf(stderr, "brisel-devservice: state file %s unreadable (%s); %s, starting empty\n",
                 impl.options.state_file->c_str(), restored.error().c_str(),
                 ec ? "left in place" : ("moved to " + aside.string()).c_str());
  }
  if (impl.options.seed_demo) impl.demo = impl.model.find_user_by_email(demo_email());
  if (impl.options.seed_demo && !impl.demo) {
    impl.demo = impl.model.add_user(UserSpec{std::string(demo_email()), "Demo User", {"Brisel Demo"}});
    NotificationSeed first;
    first.title = "Welcome to Brisel Work";
    first.body_preview = "This notification was waiting when you signed in.";
    first.target_channel_id = "channel-1";
    impl.model.add_notification(impl.demo->user_id, first, false);
  }
  impl.model.save();

  asio::co_spawn(*impl.io, impl.listen(std::move(api), Origin::Api), asio::detached);
  asio::co_spawn(*impl.io, impl.listen(std::move(web), Origin::Web), asio::detached);
  impl.thread = std::thread([&impl] {
    // Named, so that a measurement of the application's own threads can leave it out.
    pthread_setname_np(pthread_self(), "brisel-devsvc");
    auto work = asio::make_work_guard(*impl.io);
    for (;;) {
      try {
        impl.io->run();
        return;
      } catch (const std::exception&) {
        // A handler that threw ends only its own connection.
      }
    }
  });
}

Service::~Service() {
  auto& impl = *impl_;
  impl.life->end();
  impl.io->stop();
  if (impl.thread.joinable()) impl.thread.join();
  // Parked reads own their connection's coroutine, which owns the parked read: break it.
  std::vector<std::unique_ptr<PauseState::Parked>> parked;
  {
    std::lock_guard lock(impl.mutex);
    for (auto& [id, conn] : impl.connections) parked.push_back(std::move(conn->pause->parked));
  }
  parked.clear();
  impl.io.reset();
  {
    std::lock_guard lock(impl.mutex);
    impl.connections.clear();
  }
  if (!impl.ca_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl.ca_file, ec);
  }
}

std::string Service::api_base_url() const {
  return impl_->url(false, impl_->api_port);
}
std::string Service::web_app_url() const {
  return impl_->url(false, impl_->web_port);
}
std::string Service::ws_base_url() const {
  return impl_->url(true, impl_->api_port);
}
std::uint16_t Service::api_port() const {
  return impl_->api_port;
}
std::uint16_t Service::web_port() const {
  return impl_->web_port;
}
std::string Service::ca_pem() const {
  return impl_->tls ? impl_->tls->ca_pem : std::string();
}
std::string Service::ca_file() const {
  return impl_->ca_file;
}

SeededUser Service::add_user(UserSpec spec) {
  return impl_->model.add_user(std::move(spec));
}
std::optional<SeededUser> Service::demo_user() const {
  return impl_->demo;
}
std::string_view Service::demo_email() noexcept {
  return "demo@brisel.test";
}

IssuedTokens Service::issue_tokens(const std::string& user_id, std::optional<std::string> organization_id) {
  return impl_->model.issue_tokens(user_id, std::move(organization_id));
}
std::string Service::mint_refresh_token(const std::string& user_id) {
  return impl_->model.issue_tokens(user_id, std::nullopt).refresh_token;
}
RefreshTokenState Service::refresh_token_state(const std::string& token) const {
  return impl_->model.refresh_token_state(token);
}
void Service::revoke_refresh_token(const std::string& token) {
  impl_->model.revoke_refresh_token(token);
}
void Service::expire_access_tokens() {
  impl_->model.expire_access_tokens();
}

std::string Service::approve_desktop_authorization(const std::string& user_id, const std::string& state,
                                                   const std::string& device_nonce, const std::string& code_challenge) {
  return impl_->model.approve(user_id, state, device_nonce, code_challenge);
}

std::optional<std::string> Service::approve_authorize_url(const std::string& user_id, std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::optional<std::string> state, nonce, challenge;
  for (auto& [key, value] : support::parse_form_query(url.substr(q + 1))) {
    if (key == "state") state = std::move(value);
    if (key == "device_nonce") nonce = std::move(value);
    if (key == "code_challenge") challenge = std::move(value);
  }
  if (!state || !nonce || !challenge) return std::nullopt;
  return impl_->model.approve(user_id, *state, *nonce, *challenge);
}

void Service::set_desktop_state(const std::string& user_id, DesktopStateSeed seed) {
  impl_->model.set_desktop_state(user_id, std::move(seed));
}
DesktopStateSeed Service::desktop_state(const std::string& user_id) const {
  return impl_->model.desktop_state(user_id);
}
std::string Service::add_notification(const std::string& user_id, NotificationSeed seed, bool push) {
  return impl_->model.add_notification(user_id, std::move(seed), push);
}
std::string Service::ring(const std::string& user_id, CallSeed seed, bool push) {
  return impl_->model.ring(user_id, std::move(seed), push);
}
CallState Service::call_state(const std::string& call_id) const {
  return impl_->model.call_state(call_id);
}

void Service::script(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void Service::fail_unauthorized(std::string method, std::string path, int times) {
  for (int i = 0; i < times; ++i) script(method, path, ScriptedAnswer::error(401, "unauthorized", "unauthorized"));
}

std::size_t Service::scripted_pending(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->scripts.find({method, path});
  return it == impl_->scripts.end() ? 0 : it->second.size();
}

void Service::serve_file(std::string path, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[std::move(path)] = Answer{200, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

void Service::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

std::vector<LoggedRequest> Service::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<LoggedRequest> Service::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void Service::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool Service::wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  return wait_until([&] { return requests_to(method, path).size() >= count; }, timeout);
}

std::vector<WsConnectionInfo> Service::ws_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<WsConnectionInfo> out;
  for (const auto& [id, conn] : impl_->connections) out.push_back(conn->info);
  return out;
}

std::size_t Service::ws_open_count() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(impl_->connections, [](const auto& entry) { return entry.second->info.open; }));
}

std::vector<std::string> Service::ws_received_texts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_texts;
}

namespace {
const auto kAll = [](const WsConn&) { return true; };
}

std::size_t Service::ws_push(std::string text) {
  return impl_->for_open(
      kAll, [impl = impl_.get(), text](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutText{text}); });
}
std::size_t Service::ws_push_binary(std::string bytes) {
  return impl_->for_open(
      kAll, [impl = impl_.get(), bytes](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutBinary{bytes}); });
}
std::size_t Service::ws_ping(std::string payload) {
  return impl_->for_open(
      kAll, [impl = impl_.get(), payload](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutPing{payload}); });
}
std::size_t Service::ws_close(std::uint16_t code, std::string reason) {
  return impl_->for_open(kAll, [impl = impl_.get(), code, reason](const std::shared_ptr<WsConn>& c) {
    impl->enqueue(c, OutClose{code, reason});
  });
}
std::size_t Service::ws_end_tcp() {
  return impl_->for_open(kAll,
                         [impl = impl_.get()](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutEndTcp{}); });
}
std::size_t Service::ws_reset_tcp() {
  return impl_->for_open(kAll,
                         [impl = impl_.get()](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutEndTcp{true}); });
}
std::size_t Service::ws_set_silent(bool silent) {
  return impl_->for_open(kAll, [silent](const std::shared_ptr<WsConn>& c) {
    c->silent = silent;
    c->pause->set(silent);
    c->nudge();
  });
}
std::size_t Service::ws_push_to_user(const std::string& user_id, std::string text) {
  return impl_->for_open(
      [&user_id](const WsConn& c) { return c.info.user_id == user_id; },
      [impl = impl_.get(), text](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutText{text}); });
}

bool Service::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(impl_->mutex);
      seen = impl_->events;
    }
    if (condition()) return true;
    std::unique_lock lock(impl_->mutex);
    if (!impl_->events_cv.wait_until(lock, deadline, [&] { return impl_->events != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

bool Service::wait_for_ws_connections(std::size_t total_accepted, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return ws_connections().size() >= total_accepted; }, timeout);
}

bool Service::wait_for_ws_texts(std::size_t total_received, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return ws_received_texts().size() >= total_received; }, timeout);
}

}  // namespace brisel::devservice

// The local service: its listeners, its model's and scripting's public face, and the
// realtime WebSocket's operations. The sessions on the connections are in
// service_session.hpp (see service_impl.hpp).
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "devservice/service_impl.hpp"
#include "support/url.hpp"

namespace brisel::devservice {

namespace {

// A number outside 1xx to 5xx, or one that Beast has no name for, gets the phrase "Scripted", so a
// test may answer with any odd status. 404 gives "Not Found", while 299 is in a known class but
// has no name of its own and gives "Scripted".
std::string status_text(unsigned status) {
  if (http::to_status_class(status) == http::status_class::unknown ||
      http::int_to_status(status) == http::status::unknown)
    return "Scripted";
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

}  // namespace

// Splits the target at its first "?" only: "/a?b=1?c" gives path "/a" and query "b=1?c". Without a
// "?" find() returns npos, so the path is the whole target and the query stays empty. Nothing is
// percent-decoded, and tls_server_name is not filled in here.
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

// The order of steps matters. The version goes in before keep_alive(), which writes a different
// Connection header for HTTP/1.0 than for 1.1, and prepare_payload() comes after the body because
// it derives Content-Length from it.
http::response<http::string_body> to_response(unsigned status, const std::vector<Header>& headers, std::string body,
                                              unsigned version, bool keep_alive) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(status);
  response.reason(status_text(status));
  bool has_type = false;
  for (const auto& h : headers) {
    if (beast::iequals(h.name, "Content-Type")) has_type = true;
    // insert() keeps repeated names, so two Set-Cookie headers both go out; set() would leave only
    // the last.
    response.insert(h.name, h.value);
  }
  if (!has_type && !body.empty()) response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// The error is redirected into a local that nobody reads, so a wait that is cut short ends in a
// normal return and not in an exception.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kForever);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Parsing runs with exceptions off: malformed text becomes a discarded value, which is not an
// object and so gets no answer. The id must be a string and is echoed unchanged:
// {"type":"ping","id":"7"} is answered with type "pong" and id "7", while a numeric 7 or a missing
// id is not answered.
std::optional<std::string> heartbeat_answer(const std::string& text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || message.value("type", nlohmann::json()) != "ping") return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return std::nullopt;
  return nlohmann::json{{"type", "pong"}, {"id", *id}}.dump();
}

// The coroutine owns its acceptor and runs until the accept is aborted or the acceptor is closed.
// Each connection is spawned as a detached coroutine of its own, so a slow client does not hold up
// the next accept.
asio::awaitable<void> Service::Impl::listen(tcp::acceptor acceptor, Origin origin) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Other accept errors concern a single attempt, such as a client that gave up while queued,
      // and must not end the listener.
      continue;
    }
    // Small frames should leave at once and not wait to be merged. A failure here lands in ec and
    // is ignored, as the connection works without the option.
    socket.set_option(tcp::no_delay(true), ec);
    // Fetched before the socket is moved from: inside the co_spawn call the order in which the
    // arguments are evaluated is not fixed.
    const auto executor = socket.get_executor();
    // The constructor fills at most one of the two contexts. With ssl_context both origins speak
    // only TLS; with api_tls_context the API origin looks at the first bytes, and the web origin
    // stays plain.
    if (ssl_context) {
      asio::co_spawn(executor, serve(TlsStream(std::move(socket), *ssl_context), origin), asio::detached);
    } else if (api_tls_context && origin == Origin::Api) {
      asio::co_spawn(executor, detect_and_serve(PlainStream(std::move(socket)), origin), asio::detached);
    } else {
      asio::co_spawn(executor, serve(PlainStream(std::move(socket)), origin), asio::detached);
    }
  }
}

// A TLS client speaks first with a handshake record; anything else is taken as plain HTTP.
// The bytes read to tell them apart are handed on to the handshake or the request parser.
asio::awaitable<void> Service::Impl::detect_and_serve(beast::tcp_stream stream, Origin origin) {
  beast::flat_buffer buffer;
  error_code ec;
  // A client that connects and sends nothing is dropped after 30 seconds. The deadline belongs to
  // the stream and not to this one read, so it has to be lifted again before the stream is handed
  // on.
  stream.expires_after(std::chrono::seconds(30));
  const bool tls_client = co_await beast::async_detect_ssl(stream, buffer, asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  if (ec) co_return;
  if (tls_client) {
    TlsStream secured(std::move(stream), *api_tls_context);
    auto task = serve(std::move(secured), origin, std::move(buffer));
    co_await std::move(task);
  } else {
    auto task = serve(std::move(stream), origin, std::move(buffer));
    co_await std::move(task);
  }
}

// ---------------------------------------------------------------------------------------

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& impl = *impl_;
  impl.io.emplace(1);
  impl.life = std::make_shared<Life>(impl.io->get_executor());
  if (impl.options.tls || impl.options.api_also_tls) {
    impl.tls = impl.options.tls_material ? *impl.options.tls_material : make_tls_material(impl.options.tls_names);
    // `tls` wins when both options are set. listen() later chooses its branch by which of the two
    // contexts holds a value.
    auto& context = impl.options.tls ? impl.ssl_context : impl.api_tls_context;
    context.emplace(ssl::context::tls_server);
    // With these versions switched off, the oldest protocol a client can negotiate is TLS 1.2.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    context->use_certificate_chain(asio::buffer(impl.tls->certificate_pem));
    context->use_private_key(asio::buffer(impl.tls->private_key_pem), ssl::context::pem);
    // The random part keeps services running side by side from overwriting each other's CA file.
    // The temporary stream below closes at the end of its statement, so the file is written out
    // before its path is stored.
    auto path =
        std::filesystem::temp_directory_path() / ("brisel-devservice-ca-" + random_token().substr(0, 16) + ".pem");
    std::ofstream(path) << impl.tls->ca_pem;
    impl.ca_file = path.string();
  }

  // Once listen() has succeeded, the system queues incoming connections, so a client may connect
  // before the accept loop runs. Address reuse lets a restarted service take a fixed port again
  // while old connections linger in TIME_WAIT.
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
  // Read back from the sockets because a configured port of 0 makes the system choose one. The web
  // port must be stored before the web origin is built from it on the line below.
  impl.api_port = api.local_endpoint().port();
  impl.web_port = web.local_endpoint().port();
  impl.web.set_origin(impl.url(false, impl.web_port));

  // The model may be called from any thread, so pushes are posted through `life` and not carried
  // out in the caller.
  impl.model.set_pusher([&impl](const std::string& user_id, std::string text, std::chrono::milliseconds delay) {
    impl.life->post([&impl, user_id, text = std::move(text), delay]() mutable {
      if (delay.count() <= 0) return impl.push_to_user_now(user_id, text);
      auto timer = std::make_shared<asio::steady_timer>(*impl.io, delay);
      // The handler holds the timer's own shared_ptr. Without it the timer would be destroyed when
      // the posted function returns, which cancels the wait, and the delayed frame would never go
      // out.
      timer->async_wait([&impl, timer, user_id, text = std::move(text)](error_code ec) {
        if (!ec) impl.push_to_user_now(user_id, text);
      });
    });
  });
  // The branch dereferences state_file unchecked, so restore() may fail only when a file is
  // configured.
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
  // The demo user is looked up in the restored state first, so a restart with a state file adds
  // neither a second demo user nor another welcome notification.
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

  // No thread is running the context yet, so both loops are only queued here and make their first
  // accept once run() begins below.
  asio::co_spawn(*impl.io, impl.listen(std::move(api), Origin::Api), asio::detached);
  asio::co_spawn(*impl.io, impl.listen(std::move(web), Origin::Web), asio::detached);
  impl.thread = std::thread([&impl] {
    // Named, so that a measurement of the application's own threads can leave it out.
    pthread_setname_np(pthread_self(), "brisel-devsvc");
    // The guard keeps run() from returning when nothing is pending, so it returns normally only
    // after the destructor's stop(). After an exception, run() may be entered again without a
    // restart().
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

// Order is essential: `life` is ended, the context stopped and the thread joined before anything
// is taken apart, so no handler runs while the state below is being destroyed.
Service::~Service() {
  auto& impl = *impl_;
  impl.life->end();
  impl.io->stop();
  if (impl.thread.joinable()) impl.thread.join();
  // Parked reads own their connection's coroutine, which owns the parked read: break it.
  std::vector<std::unique_ptr<PauseState::Parked>> parked;
  {
    std::lock_guard lock(impl.mutex);
    // The parked reads are only moved out under the lock and are destroyed after it is released.
    // Destroying one can tear down a whole coroutine, and that would hang if any destructor in it
    // took the same mutex.
    for (auto& [id, conn] : impl.connections) parked.push_back(std::move(conn->pause->parked));
  }
  parked.clear();
  // Destroys the handlers and suspended coroutines still left in the context, while the rest of
  // Impl, which they refer to, still exists. The connection table is cleared only after that.
  impl.io.reset();
  {
    std::lock_guard lock(impl.mutex);
    impl.connections.clear();
  }
  if (!impl.ca_file.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the file is already gone.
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
// Also filled when only api_also_tls is set; empty when neither TLS option is.
std::string Service::ca_pem() const {
  return impl_->tls ? impl_->tls->ca_pem : std::string();
}
std::string Service::ca_file() const {
  return impl_->ca_file;
}

// This and the other calls forwarded to the model take no lock here, so the model has to guard its
// own state for them to be callable from any thread.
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
// Issues a full token pair, with no organisation named, and hands back only the refresh half.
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

// Needs all three parameters, in any order; other keys are ignored and a repeated key keeps its
// last value. "…?state=a&device_nonce=b&code_challenge=c" is approved, while the same URL without
// device_nonce gives none and leaves the model untouched.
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

// Appends to the queue of exactly this method and path; "*" is stored as a method like any other.
void Service::script(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void Service::fail_unauthorized(std::string method, std::string path, int times) {
  // script() takes the mutex itself, so it must not be held around this loop. Method and path are
  // copied on each round because the next one needs them again. Zero or negative `times` adds
  // nothing.
  for (int i = 0; i < times; ++i) script(method, path, ScriptedAnswer::error(401, "unauthorized", "unauthorized"));
}

// Looks up the exact key only: answers queued under "*" are not counted when asked about "GET".
std::size_t Service::scripted_pending(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->scripts.find({method, path});
  return it == impl_->scripts.end() ? 0 : it->second.size();
}

void Service::serve_file(std::string path, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  // Assignment replaces an earlier file at the same path. clear_scripts() does not touch these
  // entries.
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

// Compares with the path without its query, so "/x" also finds a request for "/x?a=1". The method
// is case-sensitive.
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
  // Counts what is in the log now, so clear_requests() starts the count again from zero.
  return wait_until([&] { return requests_to(method, path).size() >= count; }, timeout);
}

// Entries whose info.open is false are listed too; ws_open_count() is the one that filters them
// out.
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
  // The flag in OutEndTcp is all that separates this reset from the plain end in ws_end_tcp().
  return impl_->for_open(kAll,
                         [impl = impl_.get()](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutEndTcp{true}); });
}
std::size_t Service::ws_set_silent(bool silent) {
  return impl_->for_open(kAll, [silent](const std::shared_ptr<WsConn>& c) {
    // The flag and the pause are both changed before nudge(), so that whatever it wakes finds the
    // new values.
    c->silent = silent;
    c->pause->set(silent);
    c->nudge();
  });
}
std::size_t Service::ws_push_to_user(const std::string& user_id, std::string text) {
  // The filter holds user_id by reference, so for_open() must be done with it before returning;
  // the action carries its own copy of the text.
  return impl_->for_open(
      [&user_id](const WsConn& c) { return c.info.user_id == user_id; },
      [impl = impl_.get(), text](const std::shared_ptr<WsConn>& c) { impl->enqueue(c, OutText{text}); });
}

// The event counter is read before the condition is tested, so no change slips between test and
// sleep. If it reads 7, the condition fails and a request then makes it 8, the wait sees 8 != 7
// and loops at once. Code that changes state a condition looks at must therefore raise `events`
// under the mutex and notify, or the change goes unseen until the next event or the deadline.
bool Service::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(impl_->mutex);
      seen = impl_->events;
    }
    // Called without the mutex because conditions such as requests_to() lock it themselves.
    if (condition()) return true;
    std::unique_lock lock(impl_->mutex);
    if (!impl_->events_cv.wait_until(lock, deadline, [&] { return impl_->events != seen; })) {
      // Released for the same reason before the last test, which catches a condition that came
      // true without an event.
      lock.unlock();
      return condition();
    }
  }
}

// The count is a total and not the number of new connections: with one already listed, pass 2 to
// wait for another.
bool Service::wait_for_ws_connections(std::size_t total_accepted, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return ws_connections().size() >= total_accepted; }, timeout);
}

// Also a running total over all connections, which clear_requests() does not reset: after three
// texts, pass 4 to wait for one more.
bool Service::wait_for_ws_texts(std::size_t total_received, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return ws_received_texts().size() >= total_received; }, timeout);
}

}  // namespace brisel::devservice

// One connection: the ticket, the WebSocket, the post-connect catch-up and the pump that
// serves the open connection until it is given up.
//
// The pump is one loop that handles one thing at a time: a received message, a queued text
// or a wall-clock gap (these come through one channel from the coroutines that wait on the
// socket, the outbound queue and the wake watchdog's report), or a tick of its periodic
// timers or the maximum-age deadline, which it keeps itself as instants and waits for with
// one timer. A tick that falls due while the loop is busy is taken late, once, and the next
// one is a full period after it. The watchdog's own 3 s tick runs on its thread (see
// realtime/wake_watchdog.hpp).
#include <algorithm>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "realtime/client.hpp"
#include "realtime/link/link.hpp"
#include "realtime/link/websocket.hpp"
#include "state/requests.hpp"
#include "support/proxy.hpp"
#include "support/url.hpp"
#include "wire/records.hpp"

namespace brisel::realtime {

namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct PumpEvent {
  enum class Kind : std::uint8_t { Outbound, MaxAge, CatchUp, Ping, Stale, WakeGap, Read };
  Kind kind = Kind::Read;
  client::WsRead read{};
  std::chrono::milliseconds gap{};  // with WakeGap
};

using EventChannel = asio::experimental::channel<void(error_code, PumpEvent)>;
using Doorbell = asio::experimental::concurrent_channel<void(error_code)>;
using GapSignal = asio::experimental::concurrent_channel<void(error_code, std::chrono::milliseconds)>;

// What the sources and the loop share; touched on the connection's strand only.
struct Link {
  std::shared_ptr<RealtimeClient> client;
  platform::AppHandle app;
  std::shared_ptr<auth::AuthManager> auth;
  std::uint64_t generation = 0;
  std::unique_ptr<client::WebSocketStream> socket;
  std::shared_ptr<OutboundQueue> outbound;
  std::shared_ptr<Doorbell> doorbell;
  std::shared_ptr<GapSignal> gaps;
  EventChannel events;
  Clock::time_point last_read = Clock::now();
  std::uint64_t ping_counter = 0;

  Link(asio::any_io_executor executor) : events(std::move(executor)) {}
};

void record(const platform::AppHandle& app, std::string_view event, DiagnosticFields fields = {}) {
  diagnostics::record_app(app, event, std::move(fields));
}

void reconnect_requested(const platform::AppHandle& app, std::string_view reason) {
  record(app, "realtime.reconnect_requested", DiagnosticFields{}.with("reason", reason));
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Events are named before they reach a co_await: g++ 12 destroys a temporary inside a
// co_await expression twice.
asio::awaitable<void> send_event(std::shared_ptr<Link> link, PumpEvent event) {
  const error_code no_error;
  co_await link->events.async_send(no_error, std::move(event), asio::use_awaitable);
}

asio::awaitable<void> send_tick(std::shared_ptr<Link> link, PumpEvent::Kind kind) {
  PumpEvent event{kind, {}, {}};
  co_await send_event(std::move(link), std::move(event));
}

asio::awaitable<void> ring_forwarder(std::shared_ptr<Link> link) {
  for (;;) {
    co_await link->doorbell->async_receive(asio::use_awaitable);
    co_await send_tick(link, PumpEvent::Kind::Outbound);
  }
}

asio::awaitable<void> gap_forwarder(std::shared_ptr<Link> link) {
  const auto gap = co_await link->gaps->async_receive(asio::use_awaitable);
  PumpEvent event{PumpEvent::Kind::WakeGap, {}, gap};
  co_await send_event(link, std::move(event));
  co_await wait_forever();
}

asio::awaitable<void> reader(std::shared_ptr<Link> link) {
  for (;;) {
    auto read = co_await link->socket->read();
    const auto kind = read.kind;
    if (kind == client::WsRead::Kind::Text || kind == client::WsRead::Kind::Binary ||
        kind == client::WsRead::Kind::TooLarge)
      link->last_read = Clock::now();
    PumpEvent event{PumpEvent::Kind::Read, std::move(read), {}};
    co_await send_event(link, std::move(event));
    if (kind == client::WsRead::Kind::Closed || kind == client::WsRead::Kind::StreamEnded ||
        kind == client::WsRead::Kind::Failed)
      co_await wait_forever();
  }
}

asio::awaitable<bool> send_ready_text(std::shared_ptr<Link> link) {
  auto text = link->outbound->pop();
  if (!text) co_return true;
  const auto sent = co_await link->socket->write_text(std::move(*text));
  if (!sent) co_return false;
  // One text per pass: what is left rings again for a later one.
  if (!link->outbound->empty()) (void)link->doorbell->try_send(error_code{});
  co_return true;
}

// False when the connection is to be given up.
asio::awaitable<bool> handle_read(std::shared_ptr<Link> link, client::WsRead read) {
  const auto app = link->app;
  switch (read.kind) {
    case client::WsRead::Kind::Text:
      co_await client::dispatch_frame(app, std::move(read.text), link->generation);
      co_return true;
    case client::WsRead::Kind::Binary:
      co_return true;
    case client::WsRead::Kind::TooLarge:
      record(app, "realtime.frame_too_large",
             DiagnosticFields{}.with("limitBytes", std::to_string(link->client->options().max_message_bytes)));
      co_return true;
    case client::WsRead::Kind::Closed:
      record(app, "realtime.websocket_closed", DiagnosticFields{}.with("reason", "close_frame"));
      co_return false;
    case client::WsRead::Kind::StreamEnded:
      record(app, "realtime.websocket_closed", DiagnosticFields{}.with("reason", "stream_ended"));
      co_return false;
    case client::WsRead::Kind::Failed:
      record(app, "realtime.websocket_error",
             read.error ? client::websocket_error_fields(*read.error) : DiagnosticFields{}.with("reason", "io"));
      co_return false;
  }
  co_return false;
}

// The periodic sources and the deadline, in the order a pass looks at them when several are
// due at once.
struct Tick {
  PumpEvent::Kind kind;
  std::chrono::milliseconds period;  // zero: once only
  Clock::time_point due;
};

std::vector<Tick> ticks_from(const RealtimeTimings& timings, std::chrono::milliseconds max_age, Clock::time_point now) {
  return {
      {PumpEvent::Kind::MaxAge, std::chrono::milliseconds::zero(), now + max_age},
      {PumpEvent::Kind::CatchUp, timings.catch_up_period, now + timings.catch_up_period},
      {PumpEvent::Kind::Ping, timings.heartbeat, now + timings.heartbeat},
      {PumpEvent::Kind::Stale, timings.stale_check, now + timings.stale_check},
  };
}

// False when the connection is to be given up.
asio::awaitable<bool> handle(std::shared_ptr<Link> link, PumpEvent event) {
  const auto& options = link->client->options();
  const auto app = link->app;
  switch (event.kind) {
    case PumpEvent::Kind::Outbound:
      if (!co_await send_ready_text(link)) {
        reconnect_requested(app, "command_send_failed");
        co_return false;
      }
      co_return true;
    case PumpEvent::Kind::MaxAge:
      reconnect_requested(app, "max_age");
      co_return false;
    case PumpEvent::Kind::CatchUp:
      app.spawn(client::catch_up_task(app, link->auth, client::reauth_trigger::kCatchUpSignedOut),
                "realtime.periodic_catch_up");
      co_return true;
    case PumpEvent::Kind::Ping: {
      auto ping = wire::ping_text(++link->ping_counter);
      const auto sent = co_await link->socket->write_text(std::move(ping));
      if (!sent) reconnect_requested(app, "ping_send_failed");
      co_return static_cast<bool>(sent);
    }
    case PumpEvent::Kind::Stale:
      if (Clock::now() - link->last_read < options.timings.stale_limit) co_return true;
      reconnect_requested(app, "stale_read");
      co_return false;
    case PumpEvent::Kind::WakeGap:
      record(app, "realtime.reconnect_requested",
             DiagnosticFields{}.with("reason", "wake_watchdog_gap").with("gapMs", std::to_string(event.gap.count())));
      co_return false;
    case PumpEvent::Kind::Read:
      co_return co_await handle_read(link, std::move(event.read));
  }
  co_return false;
}

asio::awaitable<void> pump(std::shared_ptr<Link> link, std::chrono::milliseconds max_age) {
  auto ticks = ticks_from(link->client->options().timings, max_age, Clock::now());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = Clock::now();
    auto next =
        std::min_element(ticks.begin(), ticks.end(), [](const Tick& a, const Tick& b) { return a.due < b.due; });
    if (next->due <= now) {
      // The first due in the table's order, so that ties go as the table lists them.
      next = std::find_if(ticks.begin(), ticks.end(), [now](const Tick& t) { return t.due <= now; });
      next->due = next->period > std::chrono::milliseconds::zero() ? now + next->period : Clock::time_point::max();
      PumpEvent tick{next->kind, {}, {}};
      if (!co_await handle(link, std::move(tick))) co_return;
      continue;
    }
    timer.expires_at(next->due);
    // Whichever comes first; a message that arrived as the timer fired is still handled.
    auto group = asio::experimental::make_parallel_group(link->events.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto [order, received, event, waited] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)waited;
    if (!received && !co_await handle(link, std::move(event))) co_return;
  }
}

// How the connection's sources ended: whether one has, and the exception it ended with.
struct SourcesEnd {
  bool ended = false;
  std::exception_ptr failure;
};

// One source of the connection's group. `||` ends at the first branch that ends without an
// exception: a branch that throws is waited out, and the others never end by themselves, so
// one failure would leave the link connected, unserved, with no ping, no stale check and no
// reconnect. A source therefore ends normally whatever happened to it, the first one to end
// keeping its exception for the connection's end; the cancellations of the others that
// follow are not failures.
asio::awaitable<void> source(asio::awaitable<void> body, std::shared_ptr<SourcesEnd> end) {
  try {
    co_await std::move(body);
  } catch (...) {
    if (!end->ended) end->failure = std::current_exception();
  }
  end->ended = true;
}

using ConnectResult = std::expected<std::unique_ptr<client::WebSocketStream>, client::WebSocketError>;

asio::awaitable<std::optional<ConnectResult>> connect_within(std::string url, std::string origin,
                                                             client::ConnectSettings settings,
                                                             std::shared_ptr<asio::thread_pool> pool,
                                                             std::chrono::milliseconds limit) {
  auto timeout = [](std::chrono::milliseconds after) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // The race is named before it is awaited (the rule in support/async.hpp).
  auto connect = client::connect_websocket(std::move(url), std::move(origin), std::move(settings), std::move(pool));
  auto race = std::move(connect) || timeout(limit);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// The proxy libcurl takes for the API URL, whose host and port the link shares.
std::expected<std::optional<support::ProxyServer>, support::ProxyProblem> link_proxy(const AppConfig& config) {
  const auto api = support::parse_url(config.api_base_url);
  if (!api || !api->host) return std::optional<support::ProxyServer>{};
  return support::proxy_for(api->scheme, *api->host, support::process_environment);
}

}  // namespace

asio::awaitable<ConnectionOutcome> RealtimeClient::connect_and_pump(std::shared_ptr<RealtimeClient> self,
                                                                    platform::AppHandle app,
                                                                    std::shared_ptr<auth::AuthManager> auth,
                                                                    std::uint64_t generation) {
  const auto& options = self->options();
  auto ticket = co_await auth->create_realtime_ticket();
  if (self->generation() != generation) co_return ConnectionOutcome::Dropped;
  if (!ticket) {
    if (ticket.error() != auth::TicketFailure::SignedOut) {
      const bool keyring = ticket.error() == auth::TicketFailure::KeyringUnavailable;
      record(app, "realtime.ticket_failed",
             DiagnosticFields{}.with("reason", keyring ? "keyring_unavailable" : "transient"));
      co_return ConnectionOutcome::TransientFailure;
    }
    record(app, "realtime.ticket_failed",
           client::ticket_diagnostic_fields(ticket.error(), *auth).with("reason", "signed_out"));
    co_return ConnectionOutcome::SignedOut;
  }

  auto url = self->ws_url(*ticket);
  if (!url) {
    record(app, "realtime.url_failed");
    co_return ConnectionOutcome::TransientFailure;
  }

  // Past a proxy the link cannot use, the service is not tried directly: a proxy may be
  // the only way out, or the user's choice not to be seen going out without it.
  auto proxy = link_proxy(self->config());
  if (!proxy || (*proxy && (*proxy)->scheme != "http")) {
    const std::string scheme = proxy ? (*proxy)->scheme : proxy.error().scheme;
    record(app, "realtime.proxy_unsupported",
           DiagnosticFields{}.with("reason", scheme.empty() ? "unreadable" : "scheme").with("proxyScheme", scheme));
    co_return ConnectionOutcome::TransientFailure;
  }
  const std::string via = *proxy ? "http" : "";

  client::ConnectSettings settings{options.ca_file, options.ca_pem, options.max_message_bytes, std::move(*proxy)};
  auto pool = app.blocking_pool();
  auto connected = co_await connect_within(std::move(*url), self->config().web_app_url, std::move(settings),
                                           std::move(pool), options.timings.connect_timeout);
  if (self->generation() != generation) co_return ConnectionOutcome::Dropped;
  if (!connected) {
    record(app, "realtime.connect_timed_out",
           DiagnosticFields{}
               .with("timeoutMs", std::to_string(options.timings.connect_timeout.count()))
               .with("proxy", via));
    co_return ConnectionOutcome::TransientFailure;
  }
  if (!*connected) {
    record(app, "realtime.connect_failed", client::websocket_error_fields(connected->error()).with("proxy", via));
    co_return ConnectionOutcome::TransientFailure;
  }

  const auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(executor);
  link->client = self;
  link->app = app;
  link->auth = auth;
  link->generation = generation;
  link->socket = std::move(**connected);

  if (!self->set_state_if_current(generation, ConnectionState::Connected)) co_return ConnectionOutcome::Dropped;
  record(app, "realtime.connected");
  state::request_reconcile(app, state::ReconcileTrigger::Connected);
  const auto caught = co_await client::bounded_catch_up_notifications(app, auth);
  if (self->generation() != generation) co_return ConnectionOutcome::Dropped;
  if (caught == CatchUpOutcome::SignedOut) co_return ConnectionOutcome::SignedOut;

  const auto& timings = options.timings;
  const auto max_age = client::max_connection_age(timings, options.random);
  link->last_read = Clock::now();
  link->socket->on_control_frame([weak = std::weak_ptr<Link>(link)] {
    if (auto alive = weak.lock()) alive->last_read = Clock::now();
  });
  link->doorbell = std::make_shared<Doorbell>(executor, 1);
  // Weak: the queue may outlive the connection in the client's hands, its strand may not.
  link->outbound = std::make_shared<OutboundQueue>(
      [weak = std::weak_ptr<Doorbell>(link->doorbell)] {
        if (auto doorbell = weak.lock()) (void)doorbell->try_send(error_code{});
      },
      client::kOutboundCapacity);
  if (!self->set_outbound_if_current(generation, link->outbound)) co_return ConnectionOutcome::Dropped;

  link->gaps = std::make_shared<GapSignal>(executor, 1);
  const auto watch =
      self->watchdog().watch(options.wall_clock, timings.wake_tick, timings.wake_gap,
                             [weak = std::weak_ptr<GapSignal>(link->gaps)](std::chrono::milliseconds gap) {
                               if (auto gaps = weak.lock()) (void)gaps->try_send(error_code{}, gap);
                             });
  // On every way out, a stop's cancellation included.
  struct EndWatch {
    RealtimeClient& client;
    std::uint64_t watch;
    ~EndWatch() { client.watchdog().unwatch(watch); }
  } end_watch{*self, watch};
  auto end = std::make_shared<SourcesEnd>();
  auto sources = source(pump(link, max_age), end) || source(reader(link), end) ||
                 source(ring_forwarder(link), end) || source(gap_forwarder(link), end);
  co_await std::move(sources);
  // A stop ends the connection as it always has: by its cancellation, past the end steps.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (end->failure && state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(end->failure);
  if (end->failure) {
    // What failed says nothing the diagnostics may keep (it may quote a frame).
    record(app, "realtime.source_failed", DiagnosticFields{}.with("reason", "exception"));
    reconnect_requested(app, "source_failed");
  }

  // The end steps of this connection: they leave alone what a newer one has set up.
  self->clear_outbound_if(link->outbound);
  if (self->generation() == generation) {
    if (auto manager = app.state<notifications::NotificationManager>()) manager->set_sound_ownership(false);
  }
  link->outbound->close();
  link->doorbell->close();
  link->socket.reset();
  // A failure that may come again on the next connection backs off further each time.
  co_return end->failure ? ConnectionOutcome::TransientFailure : ConnectionOutcome::Dropped;
}

}  // namespace brisel::realtime

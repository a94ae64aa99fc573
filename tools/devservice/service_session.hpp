// The local service's HTTP and WebSocket sessions, templates of the stream they run on.
// Included only by service_plain.cpp and service_tls.cpp, which instantiate them.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "devservice/hold_state.hpp"
#include "devservice/service_impl.hpp"
#include "support/url.hpp"

namespace brisel::devservice {

namespace websocket = beast::websocket;

// Stands between the WebSocket layer and the transport, and forwards everything except the end of
// a read. While the shared PauseState is paused, a finished read is parked there instead of being
// reported, and PauseState::set(false) hands it on later.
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
          // The completion owns a reference to the state and captures no pointer to this stream.
          // The flag is tested when bytes arrive, not when the read starts, so a read already
          // under way when the pause begins is held back too.
          next_.async_read_some(b, [state = state_, h = std::move(handler)](error_code ec, std::size_t n) mutable {
            if (!state->paused) return std::move(h)(ec, n);
            struct Parked final : PauseState::Parked {
              Parked(Handler hh, error_code e, std::size_t c) : handler(std::move(hh)), ec(e), n(c) {}
              void resume() override { std::move(handler)(ec, n); }
              Handler handler;
              error_code ec;
              std::size_t n;
            };
            // The bytes are already in the caller's buffers; only the handler, the error and the
            // count wait here. One slot is enough because Beast's WebSocket stream keeps at most
            // one read outstanding on the layer below.
            state->parked = std::make_unique<Parked>(std::move(h), ec, n);
          });
        },
        token, buffers);
  }

  // Writes are not paused here. During a silence it is the writer in websocket_session that keeps
  // data items in the queue.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  std::shared_ptr<PauseState> state_;
};

// Beast finds this overload by argument-dependent lookup when it ends a WebSocket. Its generic
// version rejects unknown stream types at compile time, so the call is passed to the wrapped
// stream, for which the using declaration and lookup supply a fitting overload.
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

// Linger switched on with a timeout of zero makes close drop unsent data and send RST instead of
// FIN. The option must therefore be set before the close.
template <class Stream>
void reset_connection(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// Ends the TCP connection in the ordinary way, beneath the TLS layer if there is one. Errors are
// ignored: shutdown fails if the peer has already gone, and the socket must still be closed.
template <class Stream>
void close_connection(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Reads until the first error; its return also ends the writer, since websocket_session joins the
// two with ||. Beast handles pings, pongs and close frames inside async_read, so a parked read
// stops those as well.
template <class WebSocket>
asio::awaitable<void> ws_reader(WebSocket& ws, std::shared_ptr<WsConn> conn, Service::Impl& impl) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(impl.mutex);
      // Only this error means that a close handshake took place, so only then is there a close
      // code to store. A dropped connection or a cancelled read leaves the field as it was.
      if (ec == websocket::error::closed) conn->info.client_close_code = static_cast<std::uint16_t>(ws.reason().code);
      impl.changed();
      co_return;
    }
    if (!ws.got_text()) continue;
    auto text = beast::buffers_to_string(buffer.data());
    // Worked out before the text is moved into the log below. The answer is queued only after the
    // lock is released: the queue belongs to the I/O thread and needs no mutex, and the message is
    // on record before its answer can go out.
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
    // A timer that never expires serves as an event: cancelling it resumes this coroutine. The
    // callback holds it weakly, so a release after the session has ended finds nothing to cancel.
    auto timer = std::make_shared<asio::steady_timer>(executor, kForever);
    std::weak_ptr<asio::steady_timer> weak = timer;
    // The release may come from another thread, and a timer is not thread-safe, so the cancel is
    // posted to the I/O thread. This coroutine occupies that thread until it suspends in
    // async_wait, so the cancel cannot run before the wait has begun.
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
  // The fault comes last, so a delay or a hold also postpones a close or a reset. Hang keeps the
  // stream open and sends nothing.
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

// Serves one connection: the TLS handshake if there is one, then request after request until
// keep-alive ends, a read or write fails, a script ends it or a WebSocket takes over the stream.
// For each request the first source to fill `answer` wins: script, realtime checks, served file,
// then the model or the web app.
template <class Stream>
asio::awaitable<void> Service::Impl::serve(Stream stream, Origin origin, beast::flat_buffer buffer) {
  try {
    error_code ec;
    std::optional<std::string> server_name;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      // The 30 seconds cover the handshake only. The limit is lifted afterwards, so a kept-alive
      // connection may idle between requests.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      // The bytes already read belong to the handshake.
      const auto read_ahead = buffer.data();
      const std::size_t used = co_await stream.async_handshake(ssl::stream_base::server, read_ahead,
                                                               asio::redirect_error(asio::use_awaitable, ec));
      // Drops only what the handshake used; any bytes left over stay in the buffer for the first
      // HTTP read.
      buffer.consume(used);
      beast::get_lowest_layer(stream).expires_never();
      if (ec) co_return;
      if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) server_name = sni;
    }
    for (;;) {
      // A parser takes a single message, so each round needs a new one. The buffer lives outside
      // the loop because it may already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(4 * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A 400 goes out only when the peer may still be listening, for example after a malformed
        // request or a body over 4 MiB (4,194,304 bytes). No parsed request exists to take the
        // version from, so 11, HTTP/1.1, is given.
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
      // Recorded before any script runs, so a request that is then held, reset or never answered
      // still appears in the log.
      record(logged);

      const bool realtime = origin == Origin::Api && logged.path == kRealtimePath;
      auto scripted = pop_script(logged.method, logged.path);
      std::optional<Answer> answer;
      if (scripted) {
        // With model_first the model acts before the delay, hold or fault, so its change stands
        // even if the client never gets the answer. With use_model alone `answer` stays empty and
        // the request takes the normal route once the script is done.
        if (scripted->use_model && scripted->model_first && origin == Origin::Api && !realtime)
          answer = model.handle_api(logged).value_or(Answer::error(404, "not_found", "Not found."));
        if (!co_await apply_script(stream, *scripted)) co_return;
        if (!scripted->use_model) answer = Answer{scripted->status, scripted->headers, scripted->body};
      }
      if (!answer && realtime && websocket::is_upgrade(request)) {
        const auto origins = logged.header_count("Origin");
        const auto request_origin = logged.header("Origin");
        std::optional<std::string> ticket;
        // If the parameter is repeated the first value counts: ticket=a&ticket=b yields a.
        for (auto& [key, value] : support::parse_form_query(logged.query))
          if (key == "ticket" && !ticket) ticket = std::move(value);
        // Exactly one Origin header is required; two equal, correct ones are refused as well. This
        // test precedes consume_ticket, so a wrong Origin does not use up the ticket.
        if (origins != 1 || request_origin != allowed_origin()) {
          answer = Answer::error(403, "origin_not_allowed", "The Origin is not allowed.");
        } else if (!ticket) {
          answer = Answer::error(401, "invalid_ticket", "A ticket is required.");
        } else if (auto holder = model.consume_ticket(*ticket)) {
          // The stream is moved away here, so serve must return without touching it again.
          co_await websocket_session(std::move(stream), std::move(request), std::move(logged), std::move(*holder));
          co_return;
        } else {
          answer = Answer::error(401, "invalid_ticket", "The ticket is not valid.");
        }
      }
      if (!answer && realtime) answer = Answer::error(426, "upgrade_required", "A WebSocket upgrade is required.");
      // Files come before the model, so a served file hides a model route of the same path for
      // GET.
      if (!answer && origin == Origin::Api && logged.method == "GET") answer = served_file(logged.path);
      if (!answer) {
        answer = origin == Origin::Api
                     ? model.handle_api(logged).value_or(Answer::error(404, "not_found", "Not found."))
                     : web.handle(logged);
      }
      // A refused upgrade always closes the connection, whatever the client asked for.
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

template <class Stream>
asio::awaitable<void> Service::Impl::websocket_session(Stream stream, http::request<http::string_body> request,
                                                       LoggedRequest logged, TicketHolder holder) {
  using namespace asio::experimental::awaitable_operators;
  auto conn = std::make_shared<WsConn>(co_await asio::this_coro::executor);
  websocket::stream<PausableStream<Stream>> ws(PausableStream<Stream>(std::move(stream), conn->pause));
  // 30 seconds for the opening and closing handshakes, no idle limit and no automatic pings. A
  // deliberately silent connection thus stays up, and the pings sent are those put in the queue.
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
    // Registered only after a successful accept, so a failed upgrade leaves no entry.
    conn->info.id = next_connection++;
    conn->info.user_id = holder.user_id;
    conn->info.open = true;
    conn->info.upgrade = std::move(logged);
    connections.emplace(conn->info.id, conn);
    changed();
  }
  // No suspension lies between the registration and this push, so the ready frame precedes
  // anything posted for the new connection.
  if (options.ready_frame) conn->queue.push_back(OutText{*options.ready_frame});

  // The one coroutine that sends queued items, one after another, as Beast allows a single
  // outstanding message write.
  auto writer = [](websocket::stream<PausableStream<Stream>>& socket,
                   std::shared_ptr<WsConn> c) -> asio::awaitable<void> {
    asio::steady_timer wake(co_await asio::this_coro::executor, kForever);
    c->wake = &wake;
    // Clears the pointer on every way out, cancellation included. Declared after the timer, it is
    // destroyed first, so nudge never meets a dead timer.
    struct Unhook {
      WsConn& c;
      ~Unhook() { c.wake = nullptr; }
    } unhook{*c};
    for (;;) {
      // Only the front item decides, which keeps the sending order. Nothing suspends between this
      // test and the wait, so an item queued on the I/O thread cannot slip past unnoticed.
      while (c->queue.empty() || (c->silent && is_data(c->queue.front()))) {
        wake.expires_at(kForever);
        error_code wait_ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
        if (wait_ec && wait_ec != asio::error::operation_aborted) co_return;
        // A nudge and the end of the reader both abort the wait with the same error; the
        // cancellation state tells them apart.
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
        // A control frame carries at most 125 bytes, and the close code takes two of them, which
        // leaves 123 for the reason.
        websocket::close_reason reason(static_cast<websocket::close_code>(close->code), close->reason.substr(0, 123));
        co_await socket.async_close(reason, asio::redirect_error(asio::use_awaitable, write_ec));
        beast::get_lowest_layer(socket).close();
      } else {
        auto& tcp_socket = beast::get_lowest_layer(socket).socket();
        if (std::get<OutEndTcp>(item).reset) tcp_socket.set_option(asio::socket_base::linger(true, 0), write_ec);
        tcp_socket.close(write_ec);
      }
      // Closing the socket makes the pending read fail, so the reader returns and the session
      // ends.
      if (write_ec) beast::get_lowest_layer(socket).close();
    }
  };

  // Whichever side finishes first cancels the other, and both have stopped before the session goes
  // on.
  auto both = ws_reader(ws, conn, *this) || writer(ws, conn);
  co_await std::move(both);
  {
    std::lock_guard lock(mutex);
    // The entry stays in the map; for_open and push_to_user_now skip it because of this flag.
    conn->info.open = false;
    changed();
  }
}

}  // namespace brisel::devservice

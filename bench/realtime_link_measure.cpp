// Measurements of the realtime link against the local service on loopback, each printed as
// figures (not a Google Benchmark program: most are latencies over a whole run). Each figure
// is also printed as a line "figure NAME VALUE", which bench/run's table reads.
//
//   build/<preset>/bench/realtime_link_measure dispatch [frames]   per-frame cost of the link
//                                                                   against a bare Beast read loop:
//                                                                   up to the hand-over to the
//                                                                   notification manager, and the
//                                                                   whole delivery
//   build/<preset>/bench/realtime_link_measure handover [frames]   the link without a notification
//                                                                   manager alone (for callgrind)
//   build/<preset>/bench/realtime_link_measure latency [frames]    frame pushed -> notification
//                                                                   handed to the display, p50/p99
//   build/<preset>/bench/realtime_link_measure bus [frames]        frame pushed -> Notify call on the
//                                                                   session bus (needs the session)
//   build/<preset>/bench/realtime_link_measure slowbus [frames]    frame pushed -> Notify call reaching a
//                                                                   notification server that answers
//                                                                   each after 200 ms, p50/p99 (on a
//                                                                   session bus of its own)
//   build/<preset>/bench/realtime_link_measure burst [count]       `count` frames pushed in 2 s (500
//                                                                   by default) -> the last Notify call
//                                                                   reaching the server, with a server
//                                                                   that answers at once and one that
//                                                                   answers after 200 ms (own bus)
//   build/<preset>/bench/realtime_link_measure wake [rounds]       wall-clock jump -> new socket
//                                                                   open (product timings)
//   build/<preset>/bench/realtime_link_measure idle [seconds]      wake-ups per second of the
//                                                                   process, signed in and connected
//
// The goals: dispatch at most 2x the bare loop, latency p99 at most 50 ms, wake at most 2 s,
// idle at most 1 wake-up per second ("idle" leaves the local service's thread out; run it for
// 600 s for the figure). Build with -DBRISEL_BUILD_BENCH=ON.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "integration/realtime/link_harness.hpp"
#include "platform/freedesktop/libnotify_display.hpp"
#include "support/notify_monitor.hpp"
#include "support/silent_notification_server.hpp"

namespace {

using namespace brisel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;

std::string created_frame(std::size_t i) {
  return R"({"type":"notification.created","data":{"payload":{"notificationId":"n-)" + std::to_string(i) +
         R"(","title":"Ada","targetType":"message","kind":"dm_received","priority":"normal",)"
         R"("targetChannelId":"c-1","bodyPreview":"Hello there, this is a message of ordinary length."}}})";
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void figure(const char* name, double value) {
  std::printf("figure %s %.3f\n", name, value);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A plain Beast client reading `frames` texts pushed by the service: the floor.
double bare_read_loop_ms(std::size_t frames) {
  devservice::Service service;
  const auto user = service.add_user({"bare@brisel.test", "Bare", {"Bare"}});
  const auto tokens = service.issue_tokens(user.user_id);
  std::string ticket;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<beast::tcp_stream> ws(io);
  asio::connect(beast::get_lowest_layer(ws).socket(),
                resolver.resolve("127.0.0.1", std::to_string(service.api_port())));
  // The ticket endpoint, by hand.
  {
    beast::tcp_stream http(io);
    http.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.api_port()));
    beast::http::request<beast::http::string_body> request(beast::http::verb::post, "/api/v1/realtime/session", 11);
    request.set(beast::http::field::host, "127.0.0.1");
    request.set(beast::http::field::authorization, "Bearer " + tokens.access_token);
    request.set(beast::http::field::content_type, "application/json");
    request.body() = "{}";
    request.prepare_payload();
    beast::http::write(http, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(http, buffer, response);
    const auto body = response.body();
    const auto key = body.find("\"ticket\":\"");
    if (key == std::string::npos) {
      std::cerr << "no ticket: " << body << "\n";
      std::exit(1);
    }
    ticket = body.substr(key + 10, body.find('"', key + 10) - key - 10);
  }
  ws.set_option(beast::websocket::stream_base::decorator(
      [origin = service.web_app_url()](auto& r) { r.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + std::to_string(service.api_port()), "/api/v1/realtime/ws?ticket=" + ticket);
  beast::flat_buffer buffer;
  ws.read(buffer);  // ready
  buffer.consume(buffer.size());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) service.ws_push(created_frame(i));
  for (std::size_t i = 0; i < frames; ++i) {
    ws.read(buffer);
    buffer.consume(buffer.size());
  }
  return ms(Clock::now() - start);
}

// The link with nothing behind the dispatch: every "notification.created" read, parsed and
// dispatched ends at the hand-over to the notification manager (recorded as
// "notification.no_manager" in its place). A last frame that does not read marks the end:
// frames are dispatched in order, and the log keeps only its newest events. Returns the time
// for all of them, or none. `patience` widens the harness's bounds (the sign-in, the
// connect) for a run under an instrumenting tool.
std::optional<double> handover_ms(std::size_t frames, int patience = 1) {
  test::LinkOptions options;
  options.manage_notifications = false;
  options.patience = patience;
  test::LinkHarness h(options);
  h.start();
  if (!h.wait_pumping()) return std::nullopt;
  const auto ended = [&] {
    const auto events = h.events();
    return std::ranges::any_of(events,
                               [](const std::string& e) { return e.starts_with("realtime.frame_parse_failed"); });
  };
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) h.service.ws_push(created_frame(i));
  h.service.ws_push("{");
  // Polled seldom: reading the events costs the link time of its own.
  const auto deadline = Clock::now() + 300s;
  while (!ended()) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return ms(Clock::now() - start);
}

// The product's whole delivery: the display lock, the shown-id store on disk, the display,
// the chime's request and the desktop-state reconcile.
std::optional<double> delivery_ms(std::size_t frames) {
  const auto scratch = std::filesystem::temp_directory_path() / ("brisel-link-measure-" + std::to_string(::getpid()));
  std::filesystem::remove_all(scratch);
  test::LinkOptions options;
  options.seen_store = scratch / std::string(notifications::kSeenStoreFileName);
  std::optional<double> result;
  {
    test::LinkHarness h(options);
    h.start();
    if (h.wait_pumping()) {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < frames; ++i) h.service.ws_push(created_frame(i));
      if (test::eventually([&] { return h.shown() >= frames; }, 120s)) result = ms(Clock::now() - start);
    }
  }
  std::filesystem::remove_all(scratch);
  return result;
}

int dispatch(std::size_t frames) {
  const double bare = bare_read_loop_ms(frames);
  const auto handover = handover_ms(frames);
  const auto delivery = delivery_ms(frames);
  if (!handover || !delivery) return 1;
  const auto per_frame_us = [frames](double total_ms) { return total_ms * 1000 / static_cast<double>(frames); };
  std::printf("frames: %zu\nbare Beast read loop: %.3f ms total, %.1f us per frame\n", frames, bare,
              per_frame_us(bare));
  std::printf("realtime link, read, parse and dispatch to the hand-over: %.3f ms total, %.1f us per frame\n", *handover,
              per_frame_us(*handover));
  std::printf("ratio: %.2f (goal <= 2)\n", *handover / bare);
  std::printf(
      "realtime link, the whole delivery (shown-id store on disk, display, chime, reconcile): %.3f ms total, "
      "%.1f us per frame, %.2f x the bare loop\n",
      *delivery, per_frame_us(*delivery), *delivery / bare);
  figure("dispatch.bare_us", per_frame_us(bare));
  figure("dispatch.handover_us", per_frame_us(*handover));
  figure("dispatch.delivery_us", per_frame_us(*delivery));
  return 0;
}

// Run under callgrind, which runs one thread at a time, tens of times slower than usual, and
// slower still on a busy machine: the sign-in and connect before the measured part get that
// much longer. A link that never connects still fails, only later.
constexpr int kUnderCallgrindPatience = 40;

int handover_only(std::size_t frames) {
  const auto handover = handover_ms(frames, kUnderCallgrindPatience);
  if (!handover) return 1;
  std::printf("frames: %zu, read, parse and dispatch to the hand-over: %.1f us per frame\n", frames,
              *handover * 1000 / static_cast<double>(frames));
  return 0;
}

int latency(std::size_t frames) {
  test::LinkHarness h;
  h.start();
  if (!h.wait_pumping()) return 1;
  std::vector<double> samples;
  samples.reserve(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto before = h.shown();
    const auto pushed = Clock::now();
    h.service.ws_push(created_frame(i));
    while (h.shown() == before) std::this_thread::yield();
    samples.push_back(ms(Clock::now() - pushed));
    std::this_thread::sleep_for(1ms);
  }
  std::printf("frames: %zu\npushed -> handed to the display: p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= 50)\n",
              frames, percentile(samples, 0.5), percentile(samples, 0.99), percentile(samples, 1.0));
  figure("latency.p50_ms", percentile(samples, 0.5));
  figure("latency.p99_ms", percentile(samples, 0.99));
  return 0;
}

// The link with the desktop's notification display, as the product makes it.
test::LinkOptions desktop_display_options() {
  platform::freedesktop::LibnotifyOptions server;
  server.app_name = "Brisel Work";
  server.desktop_entry = "com.brisellabs.work";
  test::LinkOptions options;
  options.display = platform::freedesktop::make_libnotify_display(std::move(server));
  return options;
}

// Frames pushed one at a time, each timed until the Notify call it caused was seen:
// `calls()` counts the calls seen so far and `seen(i)` is when the i-th was. The first frame
// also asks for the server's capabilities; it is not what a frame costs and is left out.
// None when a frame caused no call within 10 s.
std::optional<std::vector<double>> push_to_notify(test::LinkHarness& h, std::size_t frames,
                                                  const std::function<std::size_t()>& calls,
                                                  const std::function<Clock::time_point(std::size_t)>& seen) {
  std::vector<double> samples;
  samples.reserve(frames);
  for (std::size_t i = 0; i <= frames; ++i) {
    const auto before = calls();
    const auto pushed = Clock::now();
    h.service.ws_push(created_frame(i));
    const auto deadline = pushed + 10s;
    while (calls() == before) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "frame %zu reached no Notify call within 10 s\n", i);
        return std::nullopt;
      }
      std::this_thread::sleep_for(50us);
    }
    if (i > 0) samples.push_back(ms(seen(before) - pushed));
    std::this_thread::sleep_for(1ms);
  }
  return samples;
}

void report_latency(const std::string& name, const char* until, const char* goal, const std::vector<double>& samples) {
  std::printf("frames: %zu\npushed -> %s: p50 %.3f ms, p99 %.3f ms, max %.3f ms%s\n", samples.size(), until,
              percentile(samples, 0.5), percentile(samples, 0.99), percentile(samples, 1.0), goal);
  figure((name + ".p50_ms").c_str(), percentile(samples, 0.5));
  figure((name + ".p99_ms").c_str(), percentile(samples, 0.99));
}

// As "latency", with the desktop's own notification server behind the link (over D-Bus on
// the session bus): the time runs until the Notify call passes the bus on its way to the
// server, read by a D-Bus monitor of its own.
int bus(std::size_t frames) {
  test::NotifyMonitor monitor;
  if (!monitor.watching()) {
    std::fprintf(stderr, "bus: no session bus to monitor (run inside tests/session/run-in-session)\n");
    return 2;
  }
  test::LinkHarness h(desktop_display_options());
  h.start();
  if (!h.wait_pumping()) return 1;
  const auto measured = push_to_notify(
      h, frames, [&] { return monitor.count(); }, [&](std::size_t i) { return monitor.calls()[i].seen; });
  if (!measured) return 1;
  report_latency("bus", "Notify call on the session bus", " (goal p99 <= 50)", *measured);
  return 0;
}

// The measurements against a notification server of this program's own run in a child on a
// session bus of its own (a process has one session bus, and the session's own server owns
// the name on it); the child's status is the answer.
constexpr const char* kOwnBusMode = "BRISEL_MEASURE_OWN_BUS";

int on_own_bus(int argc, char** argv) {
  std::vector<std::string> args = {"dbus-run-session", "--", "/proc/self/exe"};
  args[2] = std::filesystem::read_symlink("/proc/self/exe");
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> child;
  for (auto& a : args) child.push_back(a.data());
  child.push_back(nullptr);
  ::setenv(kOwnBusMode, "1", 1);
  ::execvp(child[0], child.data());
  std::perror("dbus-run-session");
  return 2;
}

// Pushed frame -> Notify reaching a server that answers each call after 200 ms.
int slow_bus(std::size_t frames) {
  auto& server = test::SlowNotificationServer::start();
  if (!test::eventually([&] { return server.owned(); }, 5s)) return 1;
  server.answer_all_after(200ms);
  int status = 0;
  {
    test::LinkHarness h(desktop_display_options());
    h.start();
    if (!h.wait_pumping()) return 1;
    const auto measured = push_to_notify(
        h, frames, [&] { return server.arrivals().size(); }, [&](std::size_t i) { return server.arrivals()[i]; });
    if (measured) {
      report_latency("slowbus", "Notify call reaching a server that answers after 200 ms", "", *measured);
    } else {
      status = 1;
    }
    // Every answer in before the harness goes: a display still waiting on one at exit is not
    // what this measures.
    std::this_thread::sleep_for(1s);
  }
  std::fflush(stdout);
  std::_Exit(status);  // the serving thread never ends
}

// `count` frames pushed over 2 s -> the last Notify call reaching the server, first with a
// server that answers at once, then with one that answers after 200 ms.
int burst(std::size_t count) {
  auto& server = test::SlowNotificationServer::start();
  if (!test::eventually([&] { return server.owned(); }, 5s)) return 1;
  int status = 0;
  for (const auto delay : {0ms, 200ms}) {
    server.answer_all_after(delay);
    test::LinkHarness h(desktop_display_options());
    h.start();
    if (!h.wait_pumping()) return 1;
    const auto before = server.arrivals().size();
    const auto start = Clock::now();
    const auto spacing = std::chrono::duration_cast<Clock::duration>(2s) / static_cast<long>(std::max<std::size_t>(count, 1));
    for (std::size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + spacing * static_cast<long>(i));
      h.service.ws_push(created_frame(i));
    }
    const auto pushed = Clock::now();
    if (!test::eventually([&] { return server.arrivals().size() >= before + count; }, 120s)) {
      std::fprintf(stderr, "burst: %zu of %zu reached the server\n", server.arrivals().size() - before, count);
      status = 1;
      break;
    }
    const auto last = server.arrivals().back();
    // Shown, as the manager records it, once every answer is in.
    const bool all_seen = test::eventually(
        [&] {
          for (std::size_t i = 0; i < count; ++i)
            if (!h.notifications->is_seen("n-" + std::to_string(i))) return false;
          return true;
        },
        30s);
    const auto seen = Clock::now();
    std::printf(
        "burst of %zu pushed in %.2f s, server answering after %lld ms: the last Notify reached the server %.3f s "
        "after the first push; all marked shown after %.3f s%s\n",
        count, std::chrono::duration<double>(pushed - start).count(), static_cast<long long>(delay.count()),
        std::chrono::duration<double>(last - start).count(), std::chrono::duration<double>(seen - start).count(),
        all_seen ? "" : " (not all)");
    figure(delay.count() == 0 ? "burst.last_posted_s" : "burst.slow_last_posted_s",
           std::chrono::duration<double>(last - start).count());
    std::this_thread::sleep_for(1s);
  }
  std::fflush(stdout);
  std::_Exit(status);  // the serving thread never ends
}

int wake(std::size_t rounds) {
  const test::ShiftableWallClock wall;
  test::LinkOptions options;
  options.timings = realtime::RealtimeTimings{};  // the product's
  options.timings.wake_debounce = std::chrono::milliseconds::zero();
  options.random = realtime::system_random_u64;
  options.wall_clock = wall.clock();
  test::LinkHarness h(options);
  h.start();
  if (!h.wait_connected()) return 1;
  const auto detections = [&] {
    std::size_t n = 0;
    for (const auto& e : h.events()) n += e.starts_with("realtime.reconnect_requested") ? 1 : 0;
    return n;
  };
  std::vector<double> from_jump;
  std::vector<double> from_detection;
  for (std::size_t round = 1; round <= rounds; ++round) {
    // A jump at a different point of the watchdog's 3 s period each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + (round * 743) % 3000));
    const auto jumped = Clock::now();
    wall.shift(3600);
    std::optional<Clock::time_point> detected;
    while (h.service.ws_connections().size() < round + 1) {
      if (!detected && detections() >= round) detected = Clock::now();
      std::this_thread::sleep_for(1ms);
    }
    const auto opened = Clock::now();
    from_jump.push_back(ms(opened - jumped));
    if (detected) from_detection.push_back(ms(opened - *detected));
  }
  std::printf("rounds: %zu (product timings: 3 s watchdog tick, 1 s first back-off with jitter)\n", rounds);
  std::printf("wall-clock jump -> new socket open: p50 %.0f ms, max %.0f ms (goal <= 2000)\n",
              percentile(from_jump, 0.5), percentile(from_jump, 1.0));
  std::printf("watchdog's reconnect -> new socket open: p50 %.0f ms, max %.0f ms\n", percentile(from_detection, 0.5),
              percentile(from_detection, 1.0));
  figure("wake.jump_p50_ms", percentile(from_jump, 0.5));
  figure("wake.jump_max_ms", percentile(from_jump, 1.0));

  // The resume logind reports, with the slept connection still up: the wake reconcile reads
  // the clock at once instead of waiting for the watchdog's tick.
  std::vector<double> from_resume;
  for (std::size_t round = 1; round <= rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + (round * 743) % 3000));
    const auto before = h.service.ws_connections().size();
    const auto resumed = Clock::now();
    wall.shift(3600);
    realtime::RealtimeClient::reconcile_after_wake(h.client, h.app(), h.auth);
    while (h.service.ws_connections().size() <= before) std::this_thread::sleep_for(1ms);
    from_resume.push_back(ms(Clock::now() - resumed));
  }
  std::printf("resume after sleep, connection up -> new socket open: p50 %.0f ms, max %.0f ms (goal <= 2000)\n",
              percentile(from_resume, 0.5), percentile(from_resume, 1.0));
  figure("wake.resume_max_ms", percentile(from_resume, 1.0));

  // The wake as a run event on a stopped link (a resume or focus with the link down): the
  // wake reconcile starts it at once. The debounce is left out so that rounds can follow.
  std::vector<double> from_event;
  for (std::size_t round = 1; round <= rounds; ++round) {
    h.client->stop();
    const auto before = h.service.ws_connections().size();
    std::this_thread::sleep_for(100ms);
    const auto woke = Clock::now();
    realtime::RealtimeClient::reconcile_after_wake(h.client, h.app(), h.auth);
    while (h.service.ws_connections().size() <= before) std::this_thread::sleep_for(100us);
    from_event.push_back(ms(Clock::now() - woke));
  }
  std::printf("wake event with the link stopped -> new socket open: p50 %.1f ms, max %.1f ms\n",
              percentile(from_event, 0.5), percentile(from_event, 1.0));
  figure("wake.event_max_ms", percentile(from_event, 1.0));
  return 0;
}

// Voluntary and involuntary context switches of the application's threads by thread (name
// and id): every thread of this process but the measuring one and the local service's.
std::map<std::string, long> switches(pid_t skip) {
  std::map<std::string, long> by_thread;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == std::to_string(skip)) continue;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "brisel-devsvc") continue;
    std::ifstream status(task.path() / "status");
    std::string key;
    long value = 0;
    long& total = by_thread[name + " " + task.path().filename().string()];
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
    }
  }
  return by_thread;
}

int idle(long seconds) {
  test::LinkOptions options;
  options.timings = realtime::RealtimeTimings{};
  test::LinkHarness h(options);
  h.start();
  if (!h.wait_connected()) return 1;
  std::this_thread::sleep_for(2s);
  const auto self = static_cast<pid_t>(gettid());
  const auto before = switches(self);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = switches(self);
  long total = 0;
  for (const auto& [thread, count] : after) {
    const auto was = before.find(thread);
    const long woke = count - (was == before.end() ? 0 : was->second);
    total += woke;
    if (woke > 0) std::printf("  %-32s %ld\n", thread.c_str(), woke);
  }
  std::printf(
      "signed in and connected, idle for %ld s: %ld wake-ups of the application's threads, %.2f per second "
      "(goal <= 1)\n",
      seconds, total, static_cast<double>(total) / static_cast<double>(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (what == "dispatch") return dispatch(n > 0 ? static_cast<std::size_t>(n) : 1000);
  if (what == "handover") return handover_only(n > 0 ? static_cast<std::size_t>(n) : 1000);
  if (what == "bus") return bus(n > 0 ? static_cast<std::size_t>(n) : 1000);
  if (what == "latency") return latency(n > 0 ? static_cast<std::size_t>(n) : 1000);
  if ((what == "slowbus" || what == "burst") && std::getenv(kOwnBusMode) == nullptr) return on_own_bus(argc, argv);
  if (what == "slowbus") return slow_bus(n > 0 ? static_cast<std::size_t>(n) : 200);
  if (what == "burst") return burst(n > 0 ? static_cast<std::size_t>(n) : 500);
  if (what == "wake") return wake(n > 0 ? static_cast<std::size_t>(n) : 5);
  if (what == "idle") return idle(n > 0 ? n : 600);
  std::fprintf(stderr, "usage: %s dispatch|handover|latency|bus|slowbus|burst|wake|idle [count or seconds]\n",
               argv[0]);
  return 2;
}

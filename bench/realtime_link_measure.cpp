// Measurements of the realtime link against the local service on loopback, each printed as
// figures (not a Google Benchmark program: most are latencies over a whole run).
//
//   build/<preset>/bench/realtime_link_measure dispatch [frames]   per-frame cost of the link
//                                                                   against a bare Beast read loop
//   build/<preset>/bench/realtime_link_measure latency [frames]    frame pushed -> notification
//                                                                   handed to the display, p50/p99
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

int dispatch(std::size_t frames) {
  const double bare = bare_read_loop_ms(frames);
  test::LinkHarness h;
  h.start();
  if (!h.wait_pumping()) return 1;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) h.service.ws_push(created_frame(i));
  if (!test::eventually([&] { return h.shown() >= frames; }, 60s)) return 1;
  const double link = ms(Clock::now() - start);
  std::printf("frames: %zu\nbare Beast read loop: %.3f ms total, %.1f us per frame\n", frames, bare,
              bare * 1000 / static_cast<double>(frames));
  std::printf("realtime link (read, parse, dispatch, hand to the display): %.3f ms total, %.1f us per frame\n", link,
              link * 1000 / static_cast<double>(frames));
  std::printf("ratio: %.2f (goal <= 2)\n", link / bare);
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
  return 0;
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
  if (what == "latency") return latency(n > 0 ? static_cast<std::size_t>(n) : 1000);
  if (what == "wake") return wake(n > 0 ? static_cast<std::size_t>(n) : 5);
  if (what == "idle") return idle(n > 0 ? n : 600);
  std::fprintf(stderr, "usage: %s dispatch|latency|wake|idle [count or seconds]\n", argv[0]);
  return 2;
}

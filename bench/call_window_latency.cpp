// How long an incoming call takes from its "call.ringing" frame to a mapped call window, in
// the product on the GTK backend with the real ring player: the frame is read, the ring
// worker answers that the ring started, the window is made, its page written and loaded,
// and the window shown. Each call ends ("call.ended") before the next, so every call makes
// its window anew, as calls hours apart do.
//
// Runs in a desktop session with a sound server (tests/session/run-in-session):
//   tests/session/run-in-session -- build/<preset>/bench/call_window_latency [calls] [--busy-pool]
//       [--busy-main SECONDS]
// Prints the first call's latency and the p50, p99 and maximum over the calls (default 50).
// With --busy-pool every thread of the blocking pool is held by a long job for the whole
// run, as an update download and the link's name lookups hold it. With --busy-main every
// call rings while the main page runs a script of that many seconds without a break (one
// script after another), as a web application that never yields does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "auth/secure_store.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "calls/overlay.hpp"
#include "shell/application.hpp"
#include "shell/page_commands.hpp"
#include "shell/run_events.hpp"
#include "support/incoming_call.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

template <class F>
bool wait_until(F&& condition, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisel;
  int calls = 50;
  bool busy_pool = false;
  int busy_main_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--busy-pool") {
      busy_pool = true;
    } else if (std::string_view(argv[i]) == "--busy-main" && i + 1 < argc) {
      busy_main_seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      calls = std::max(1, std::atoi(argv[i]));
    }
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "call_window_latency: needs a desktop session (tests/session/run-in-session)\n");
    return 2;
  }
  const auto scratch = std::filesystem::temp_directory_path() / ("brisel-call-bench-" + std::to_string(::getpid()));

  shell::ShellOptions options;
  options.make_store = [] { return std::make_unique<auth::MemorySecureStore>(); };
  options.desktop_entry_paths = nullptr;
  auto builder = shell::make_application(std::move(options));
  // The main page's script says when it starts and when it has ended.
  enum Busy { Idle, Running, Ended };
  std::atomic<int> busy{Idle};
  builder
      .command_admission([](std::string_view command, const config::CallingPage& page) {
        return command == "bench_busy" || config::command_admitted(command, page);
      })
      .on_page_command([&busy](const platform::AppHandle& app, platform::CommandCall call, platform::Reply reply) {
        if (call.command != "bench_busy") return shell::dispatch_page_command(app, std::move(call), std::move(reply));
        busy = call.args.value("state", "") == "started" ? Running : Ended;
        reply.resolve(nullptr);
        return true;
      });
  builder.application_id("com.brisellabs.work.bench.p" + std::to_string(::getpid()))
      .data_dir(scratch / "data")
      .state_dir(scratch / "state");

  platform::gtk::GtkOptions gtk;
  gtk.handle_signals = false;
  gtk.watch_sleep = false;
  gtk.web_data_dir = scratch / "webkit";
  gtk.opener = [](std::string_view) -> std::expected<void, platform::PlatformError> { return {}; };
  auto built = builder.build(platform::gtk::make_backend(std::move(gtk)));
  if (!built) {
    std::fprintf(stderr, "call_window_latency: %s\n", built.error().message.c_str());
    return 1;
  }
  const platform::AppHandle app = built->handle();

  std::vector<double> to_window;
  std::vector<double> to_ring;
  std::atomic<bool> failed{false};
  std::atomic<bool> pool_free{false};
  std::thread driver([&] {
    std::atomic<bool> up{false};
    app.post_main([&] { up = true; });
    if (!wait_until([&] { return up.load() && app.window("main") != nullptr; }, 20s)) {
      failed = true;
      app.exit(1);
      return;
    }
    // As a sign-in does: calls ring only once signed in.
    calls::prepare_call_window(app);
    std::this_thread::sleep_for(1s);  // the start-up's own work settles
    // Asked again until it starts (the document may not have loaded yet); one loop at a time.
    const std::string busy_script =
        "if (!window.__benchBusy) {"
        "  window.__benchBusy = true;"
        "  window.__briselNative.invoke('bench_busy', {state: 'started'}).then(function () {"
        "    var end = Date.now() + " +
        std::to_string(busy_main_seconds * 1000) +
        ";"
        "    while (Date.now() < end) {}"
        "    window.__benchBusy = false;"
        "    return window.__briselNative.invoke('bench_busy', {state: 'ended'});"
        "  });"
        "}";
    // Signed out and without a service the main window holds no document yet: it gets one of
    // its own, whose script keeps its web process busy.
    if (busy_main_seconds > 0) app.window("main")->load_html("<!doctype html><title>busy</title><p>busy</p>");
    // A call rings only while a script runs; one that has ended is followed by the next.
    const auto keep_main_busy = [&] {
      if (busy_main_seconds == 0 || busy == Running) return true;
      busy = Idle;
      for (int attempt = 0; attempt < 20 && busy != Running; ++attempt) {
        app.window("main")->evaluate_script(busy_script);
        (void)wait_until([&] { return busy == Running; }, 1s);
      }
      return busy == Running;
    };
    if (busy_pool) {
      // The product's pool has two threads; more jobs than that only queue behind them.
      for (int i = 0; i < 4; ++i)
        boost::asio::post(*app.blocking_pool(), [&pool_free] {
          while (!pool_free) std::this_thread::sleep_for(1ms);
        });
    }
    for (int i = 0; i < calls && !failed; ++i) {
      const std::string id = "bench-call-" + std::to_string(i);
      const std::string frame = test::ringing_frame(id, "channel-1", "Grace Hopper", "audio");
      if (!keep_main_busy()) {
        std::fprintf(stderr, "call %d: the main page's script did not start within 20 s\n", i);
        failed = true;
        break;
      }
      const auto arrived = Clock::now();
      (void)test::receive_ringing_frame(app, frame);
      const auto rang = Clock::now();
      const bool shown = wait_until(
          [&] {
            auto w = app.window("incoming-call");
            return w && w->is_visible();
          },
          10s);
      const auto mapped = Clock::now();
      if (!shown) {
        std::fprintf(stderr, "call %d: no window within 10 s\n", i);
        failed = true;
        break;
      }
      to_window.push_back(Millis(mapped - arrived).count());
      to_ring.push_back(Millis(rang - arrived).count());
      test::receive_call_over(app, id);
      if (!wait_until([&] { return app.window("incoming-call") == nullptr; }, 10s)) failed = true;
      std::this_thread::sleep_for(100ms);
    }
    pool_free = true;
    app.exit(0);
  });
  const int status = built->run(shell::handle_run_event, {"call_window_latency"});
  driver.join();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  if (failed || to_window.empty()) return 1;

  std::printf("call window, frame to mapped window, %zu calls%s%s\n", to_window.size(),
              busy_pool ? ", blocking pool held by long jobs" : "",
              busy_main_seconds > 0 ? ", the main page running a script that never yields" : "");
  std::printf("  first call      %8.1f ms\n", to_window.front());
  std::printf("  p50             %8.1f ms\n", percentile(to_window, 0.50));
  std::printf("  p99             %8.1f ms\n", percentile(to_window, 0.99));
  std::printf("  max             %8.1f ms\n", *std::max_element(to_window.begin(), to_window.end()));
  std::printf("  of which the ring's start, p50 %.1f ms, p99 %.1f ms\n", percentile(to_ring, 0.50),
              percentile(to_ring, 0.99));
  // For bench/run's table.
  const char* figure = busy_pool ? "call.busy_pool" : busy_main_seconds > 0 ? "call.busy_main" : "call";
  std::printf("figure %s.window_p50_ms %.3f\nfigure %s.window_p99_ms %.3f\n", figure, percentile(to_window, 0.50),
              figure, percentile(to_window, 0.99));
  std::printf("figure %s.ring_p50_ms %.3f\nfigure %s.ring_p99_ms %.3f\n", figure, percentile(to_ring, 0.50), figure,
              percentile(to_ring, 0.99));
  return status;
}

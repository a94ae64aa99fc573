// The product's realtime link in the test session, against the local service at the build's
// ports: a pushed message reaches the notification server (the test's own) once with its chime on
// the null sink; starts and stops from several threads end with one socket; a hundred
// sleeps and wakes, with messages sent while the link was down and while it was up, show
// every message exactly once; a burst of five hundred messages in two seconds shows each
// once, chimes at most once a second and leaves the status-bar menu answering, and a restart
// shows none of them again.
#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/private_bus.hpp"
#include "../platform/status_items.hpp"
#include "../shell/product_harness.hpp"
#include "auth/secure_store.hpp"
#include "notifications/manager.hpp"
#include "notifications/renderer.hpp"
#include "notifications/ring.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/headless/headless_notification_display.hpp"
#include "realtime/client.hpp"
#include "shell/run_events.hpp"
#include "support/notify_monitor.hpp"
#include "support/polling.hpp"
#include "support/session.hpp"
#include "support/signal.hpp"
#include "support/silent_notification_server.hpp"
#include "support/sink_recorder.hpp"

namespace brisel::test {
namespace {

bool link_connected(const platform::AppHandle& app) {
  auto link = app.state<realtime::RealtimeClient>();
  return link && link->state() == realtime::ConnectionState::Connected;
}

devservice::NotificationSeed message(std::string title) {
  devservice::NotificationSeed seed;
  seed.kind = "dm_received";
  seed.target_channel_id = "channel-1";
  seed.title = std::move(title);
  return seed;
}


using Clock = std::chrono::steady_clock;

// Chimes played by the product's ring player, each with the moment it was asked for.
class TimedRenderer final : public notifications::SoundRenderer {
 public:
  std::expected<std::unique_ptr<notifications::Playback>, notifications::PlaybackStatus> play(
      notifications::BuiltInSound, notifications::Repeat) override {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
    return std::make_unique<Played>();
  }
  [[nodiscard]] std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  struct Played final : notifications::Playback {
    bool finished() override { return true; }
  };
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

std::function<std::shared_ptr<notifications::RingPlayer>()> ring_into(std::shared_ptr<TimedRenderer> renderer) {
  return [renderer] {
    notifications::RingSettings ring;
    ring.platform = renderer;
    return std::make_shared<notifications::RingPlayer>(std::move(ring));
  };
}

constexpr int kBurst = 500;

std::string burst_title(int i) {
  return "burst " + std::to_string(i);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// At most one chime a second: the decisions are a second apart at least, and each play
// follows its decision by less than a second, so n chimes span more than n - 2 seconds.
testing::AssertionResult paced(const std::vector<Clock::time_point>& chimes) {
  if (chimes.empty()) return testing::AssertionFailure() << "no chime at all";
  const auto span = seconds(chimes.back() - chimes.front());
  const auto allowed = static_cast<std::size_t>(span) + 2;
  if (chimes.size() > allowed)
    return testing::AssertionFailure() << chimes.size() << " chimes in " << span << " s (at most " << allowed << ")";
  return testing::AssertionSuccess();
}

// The burst: five hundred messages pushed by the service in two seconds, each followed by
// the lease that makes this device chime. Then every one of them is on the desktop once,
// none a second time. Returns the time from the first push until the last was posted.
std::optional<Clock::duration> burst_shown_once(devservice::Service& service, const std::string& user_id,
                                                const std::function<std::map<std::string, int>()>& shown) {
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    std::this_thread::sleep_until(start + i * 4ms);
    service.add_notification(user_id, message(burst_title(i)));
  }
  const auto pushed = Clock::now() - start;
  const auto burst_seen = [&] {
    const auto counts = shown();
    return std::ranges::count_if(counts, [](const auto& c) { return c.first.starts_with("burst "); });
  };
  // Well within the test's own time-out, so that a burst not shown is told as such.
  if (!wait_for([&] { return burst_seen() == kBurst; }, 75s)) {
    ADD_FAILURE() << kBurst - burst_seen() << " of the burst never shown";
    return std::nullopt;
  }
  const auto last = Clock::now() - start;
  // The wait above saw each one shown: the same count sees a second showing.
  const auto repeated = [&] {
    const auto counts = shown();
    return std::ranges::any_of(counts, [](const auto& c) { return c.first.starts_with("burst ") && c.second != 1; });
  };
  EXPECT_TRUE(never_within(repeated, 1s));
  for (const auto& [title, times] : shown()) {
    if (title.starts_with("burst ")) {
      EXPECT_EQ(times, 1) << title;
    }
  }
  std::printf("burst: %d pushed in %.2f s, the last posted %.2f s after the first push\n", kBurst, seconds(pushed),
              seconds(last));
  return last;
}

// A status-bar host asking for the product's menu over and over on a thread of its own,
// each answer timed; a call that gets no answer within the bus call's two seconds counts as
// unanswered.
class MenuAsker {
 public:
  MenuAsker(const StatusItems& host, std::string item)
      : thread_([this, &host, item = std::move(item)] {
          while (!stop_) {
            const auto t0 = Clock::now();
            const bool answered = host.layout(item).has_value();
            const auto took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            {
              std::lock_guard lock(mutex_);
              if (answered) {
                answers_ms_.push_back(took);
              } else {
                ++unanswered_;
                std::printf("burst: a menu question failed after %.0f ms: %s\n", took, host.last_error().c_str());
              }
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  MenuAsker(const MenuAsker&) = delete;
  MenuAsker& operator=(const MenuAsker&) = delete;
  ~MenuAsker() { finish(); }

  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::vector<double> answers_ms() const {
    std::lock_guard lock(mutex_);
    return answers_ms_;
  }
  [[nodiscard]] int unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<double> answers_ms_;
  int unanswered_ = 0;
  std::thread thread_;
};

class RealtimeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_session()) GTEST_SKIP() << "needs the test session";
    // As the service does for a device it made the sound owner: each message is followed by
    // the lease that asks this device to chime.
    service_ = start_service_at_build_ports(60s, [](devservice::Options& o) { o.assign_sound_leases = true; });
    user_ = *service_->demo_user();
  }

  // The product signed in from its keyring, as a start after an earlier sign-in is; `again`
  // keeps the data folder of the run before it, as a restart does.
  void run(const std::string& name, shell::ShellOptions options,
           const std::function<void(const platform::AppHandle&)>& body, bool again = false) {
    const std::string profile = "realtime-" + name;
    if (!again) std::filesystem::remove_all(temp_dir(profile));
    const auto refresh_token = service_->issue_tokens(user_.user_id).refresh_token;
    options.make_store = [refresh_token] {
      auto store = std::make_unique<auth::MemorySecureStore>();
      store->put(auth::kRefreshTokenKey, refresh_token);
      return store;
    };
    run_gtk_app(
        product(profile, profile, std::move(options)), product_gtk_options(profile),
        [&](const platform::AppHandle& app) {
          ASSERT_TRUE(wait_for([&] { return link_connected(app); }, 30s));
          body(app);
        },
        shell::handle_run_event);
  }

  std::unique_ptr<devservice::Service> service_;
  devservice::SeededUser user_;
};

TEST_F(RealtimeDesktop, APushedMessageIsOneNotificationOnTheServerWithItsChime) {
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  (void)std::system("dunstctl close-all");
  run("message", {}, [&](const platform::AppHandle&) {
    const auto shown = [&] {
      const auto calls = monitor.calls();
      return std::ranges::count_if(calls, [](const NotifyCall& c) { return c.summary == "Realtime hello"; });
    };
    SinkRecorder recorder(test_sink());
    service_->add_notification(user_.user_id, message("Realtime hello"));
    ASSERT_TRUE(wait_for([&] { return shown() >= 1; }));
    // The chime's G5 and C6.
    const auto chime_heard = [](const SinkRecorder::Samples& s) { return notes_heard(s, {783.99, 1046.50}); };
    EXPECT_TRUE(chime_heard(recorder.find_stretch(1'000ms, kSoundArrivalLimit, chime_heard))) << "the chime is not heard";
    EXPECT_EQ(shown(), 1);
  });
}

TEST_F(RealtimeDesktop, StartsAndStopsFromThreeThreadsLeaveOneSocket) {
  run("threads", {}, [&](const platform::AppHandle& app) {
    auto link = app.state<realtime::RealtimeClient>();
    auto auth = app.state<auth::AuthManager>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < 40; ++k) {
          realtime::RealtimeClient::start(link, app, auth);
          std::this_thread::sleep_for(std::chrono::milliseconds(1 + (k + t) % 7));
          if ((k + t) % 2 == 0) link->stop();
        }
      });
    for (auto& thread : threads) thread.join();
    realtime::RealtimeClient::start(link, app, auth);
    ASSERT_TRUE(wait_for([&] { return link_connected(app) && service_->ws_open_count() == 1; }))
        << "connected " << link_connected(app) << ", sockets open " << service_->ws_open_count() << ", accepted "
        << service_->ws_connections().size() << [&] {
             std::string out = ", open:";
             for (const auto& c : service_->ws_connections())
               if (c.open)
                 out += " #" + std::to_string(c.id) + " (pings " + std::to_string(c.pings_received) + ", texts " +
                        std::to_string(c.received_texts.size()) + ")";
             return out;
           }() << ", the link's last events:\n" << [&] {
             auto log = app.state<DesktopDiagnostics>();
             const auto lines = log ? event_lines(*log) : std::vector<std::string>{};
             std::string out;
             for (auto it = lines.size() > 60 ? lines.end() - 60 : lines.begin(); it != lines.end(); ++it)
               out += *it + "\n";
             return out;
           }();
    // No second loop lives on to open another socket later.
    // (The wait above is the positive control: the same counts see the one socket opened.)
    const auto accepted = service_->ws_connections().size();
    EXPECT_TRUE(never_within(
        [&] { return service_->ws_open_count() != 1U || service_->ws_connections().size() != accepted; }, 500ms));
  });
}

TEST_F(RealtimeDesktop, AHundredWakesShowEveryMessageExactlyOnce) {
  auto display = std::make_shared<platform::headless::HeadlessNotificationDisplay>();
  shell::ShellOptions options;
  options.make_notification_display = [display] { return display; };
  options.realtime.timings.wake_debounce = std::chrono::milliseconds(0);
  options.realtime.timings.first_backoff = std::chrono::milliseconds(20);
  run("wakes", std::move(options), [&](const platform::AppHandle& app) {
    auto link = app.state<realtime::RealtimeClient>();
    const auto times_shown = [&](const std::string& title) {
      const auto posted = display->posted();
      return std::ranges::count_if(posted, [&](const platform::SystemNotification& n) { return n.summary == title; });
    };
    std::vector<std::string> titles;
    for (int cycle = 0; cycle < 100; ++cycle) {
      link->stop();  // the machine sleeps: the socket is gone
      titles.push_back("asleep " + std::to_string(cycle));
      service_->add_notification(user_.user_id, message(titles.back()));
      shell::reconcile_after_wake(app);
      ASSERT_TRUE(wait_for([&] { return link_connected(app); })) << "cycle " << cycle;
      titles.push_back("awake " + std::to_string(cycle));
      service_->add_notification(user_.user_id, message(titles.back()));
      ASSERT_TRUE(wait_for([&] { return times_shown(titles.end()[-2]) >= 1 && times_shown(titles.back()) >= 1; }))
          << "cycle " << cycle;
    }
    // Each title was seen shown once above; none is shown a second time.
    EXPECT_TRUE(never_within(
        [&] { return std::ranges::any_of(titles, [&](const std::string& t) { return times_shown(t) != 1; }); }, 300ms));
    for (const auto& title : titles) EXPECT_EQ(times_shown(title), 1) << title;
  });
}

// The process that holds the notification server's name on the test's bus.
std::optional<pid_t> notification_server_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The count a catch-up summary's body gives ("You have [at least] N unread ..."); 0: none.
int summary_count(const std::string& body) {
  const auto digit = body.find_first_of("0123456789");
  return digit == std::string::npos ? 0 : std::atoi(body.c_str() + digit);
}

// The test's own dunst (a bus of its own) is stopped in the middle of a burst and started
// again: each message of the burst is shown once, on the old server before it stopped or
// on the new one (those out to the old one as it stopped included), or is counted in the
// catch-up's summary; and the new server gets the next message at once.
TEST_F(RealtimeDesktop, ANotificationServerRestartedMidBurstShowsEachMessageOnceAndTheNextAtOnce) {
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  (void)std::system("dunstctl close-all");
  const auto first_server = notification_server_pid();
  ASSERT_TRUE(first_server.has_value());
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr);
  const std::string config = std::string(config_home) + "/dunst/dunstrc";
  shell::ShellOptions options;
  options.make_ring_player = ring_into(std::make_shared<TimedRenderer>());
  run("server-restart", std::move(options), [&](const platform::AppHandle& app) {
    constexpr int kCount = 120;
    // Answered calls per title: shown by a server (a call out to one that stopped is not).
    const auto shown = [&] {
      std::map<std::string, int> counts;
      for (const auto& call : monitor.calls())
        if (call.id) ++counts[call.summary];
      return counts;
    };
    std::optional<SpawnedProcess> second_server;
    std::thread restart([&] {
      std::this_thread::sleep_for(400ms);
      kill(*first_server, SIGTERM);
      wait_for([&] { return notification_server_pid() != first_server; }, 10s);
      std::this_thread::sleep_for(300ms);
      second_server.emplace(std::vector<std::string>{"dunst", "-config", config});
    });
    const auto start = Clock::now();
    for (int i = 0; i < kCount; ++i) {
      std::this_thread::sleep_until(start + i * 10ms);
      service_->add_notification(user_.user_id, message("restart " + std::to_string(i)));
    }
    restart.join();
    ASSERT_TRUE(second_server && second_server->started());
    ASSERT_TRUE(wait_for([&] { return notification_server_pid().has_value(); }, 20s));
    // Shown, or counted by a summary.
    const auto missing = [&] {
      const auto counts = shown();
      int count = 0;
      for (int i = 0; i < kCount; ++i) count += counts.contains("restart " + std::to_string(i)) ? 0 : 1;
      return count;
    };
    const auto summarised = [&] {
      int most = 0;
      for (const auto& call : monitor.calls())
        if (call.id && call.summary == "Unread notifications waiting") most = std::max(most, summary_count(call.body));
      return most;
    };
    EXPECT_TRUE(wait_for([&] { return missing() <= summarised(); }, 60s))
        << missing() << " not shown, " << summarised() << " summarised";
    for (const auto& [title, count] : shown()) EXPECT_EQ(count, 1) << title;
    std::printf("restart: %d of %d shown on their own, %d counted by a summary\n", kCount - missing(), kCount,
                summarised());

    // The gate is open for the new server, so the next message goes there at once.
    auto manager = app.state<notifications::NotificationManager>();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(wait_for([&] { return !manager->display_gate(); }, 10s));
    const auto t0 = Clock::now();
    service_->add_notification(user_.user_id, message("after the restart"));
    EXPECT_TRUE(wait_for([&] { return shown().contains("after the restart"); }, 20s));
    std::printf("restart: the next message was shown %.0f ms after its push\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  });
  (void)std::system("dunstctl close-all");
}

constexpr const char* kChildMode = "BRISEL_REALTIME_DESKTOP_CHILD";

// Runs only as the child of the test below, on a session bus of its own with a notification
// server of the test's own and the test session's status-bar watcher. Five hundred messages
// in two seconds are each shown once, the chimes keep to one a second and the menu answers a
// host all the while; and a restart shows none of them again.
TEST_F(RealtimeDesktop, ABurstOfFiveHundredChild) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by RealtimeDesktopBurst.FiveHundred...";
  auto& server = SlowNotificationServer::start();
  ASSERT_TRUE(wait_for([&] { return server.owned(); }));
  std::optional<SpawnedProcess> watcher(std::in_place, std::vector<std::string>{BRISEL_TEST_SNWATCHER});
  ASSERT_TRUE(watcher->started());
  // A child killed at its time-out still shows how far it came.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t expected_titles = kBurst + 1;  // and "after the restart"
  // The server's counts as one copy: polled every few milliseconds while the product works
  // through the burst, a lookup per title would compete with it for the server's lock.
  const auto shown = [&] {
    auto counts = server.counts();
    std::erase_if(counts, [](const auto& c) { return !c.first.starts_with("burst ") && c.first != "after the restart"; });
    return counts;
  };

  auto chimes = std::make_shared<TimedRenderer>();
  shell::ShellOptions options;
  options.make_tray = platform::gtk::make_status_tray;
  options.make_ring_player = ring_into(chimes);
  run("burst", std::move(options), [&](const platform::AppHandle&) {
    StatusItems host;
    std::optional<std::string> item;
    ASSERT_TRUE(wait_for([&] { return (item = host.registered_by(own_unique_name())).has_value(); }));
    ASSERT_TRUE(host.layout(*item).has_value());
    MenuAsker asker(host, *item);
    const auto last = burst_shown_once(*service_, user_.user_id, shown);
    asker.finish();
    auto answers = asker.answers_ms();
    std::ranges::sort(answers);
    std::printf("burst: the menu answered %zu times, median %.1f ms, slowest %.1f ms; %d unanswered\n",
                answers.size(), answers.empty() ? 0.0 : answers[answers.size() / 2],
                answers.empty() ? 0.0 : answers.back(), asker.unanswered());
    EXPECT_EQ(asker.unanswered(), 0);
    // It was asked throughout: more than once for each of the burst's two seconds.
    EXPECT_GE(answers.size(), 4U);
    const auto times = chimes->times();
    std::printf("burst: %zu chimes\n", times.size());
    EXPECT_TRUE(paced(times));
    EXPECT_TRUE(last.has_value());
  });

  // The restart: the catch-up lists the burst again, and it is not shown again.
  shell::ShellOptions again;
  again.make_ring_player = ring_into(std::make_shared<TimedRenderer>());
  run(
      "burst", std::move(again),
      [&](const platform::AppHandle& app) {
        ASSERT_TRUE(wait_for(
            [&] {
              auto log = app.state<DesktopDiagnostics>();
              return log && std::ranges::any_of(event_lines(*log), [](const std::string& line) {
                       return line.starts_with("notification.catch_up_fetched");
                     });
            },
            30s));
        // The positive control: a message pushed now is seen by the same count.
        service_->add_notification(user_.user_id, message("after the restart"));
        ASSERT_TRUE(wait_for([&] { return shown().contains("after the restart"); }, 20s));
        EXPECT_TRUE(never_within(
            [&] { return std::ranges::any_of(shown(), [](const auto& c) { return c.second != 1; }); }, 1s));
        EXPECT_EQ(shown().size(), expected_titles);
      },
      true);

  service_.reset();
  watcher.reset();
  end_child_test();  // the serving thread never ends
}

TEST(RealtimeDesktopBurst, FiveHundredInTwoSecondsAreShownOnceWithPacedChimesAndTheMenuAnswering) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  EXPECT_TRUE(run_child_on_own_bus("RealtimeDesktop.ABurstOfFiveHundredChild", kChildMode));
}

}  // namespace
}  // namespace brisel::test

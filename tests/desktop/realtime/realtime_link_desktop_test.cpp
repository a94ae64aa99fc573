// The product's realtime link in the test session, against the local service at the build's
// ports: a pushed message reaches the session's notification server once with its chime on
// the null sink; starts and stops from several threads end with one socket; a hundred
// sleeps and wakes, with messages sent while the link was down and while it was up, show
// every message exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../shell/product_harness.hpp"
#include "auth/secure_store.hpp"
#include "platform/headless/headless_notification_display.hpp"
#include "realtime/client.hpp"
#include "shell/run_events.hpp"
#include "support/notify_monitor.hpp"
#include "support/polling.hpp"
#include "support/session.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"

namespace brisel::test {
namespace {

constexpr double kChimeNotes[] = {783.99, 1046.50};

bool chime_heard(const std::vector<std::int16_t>& samples) {
  if (samples.size() < 4'800U || peak(samples) < 4'000) return false;
  const double control = tone_strength(samples, 300.0, SinkRecorder::kRate);
  return std::ranges::all_of(
      kChimeNotes, [&](double note) { return tone_strength(samples, note, SinkRecorder::kRate) > 3 * control + 20; });
}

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

class RealtimeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_session()) GTEST_SKIP() << "needs the test session";
    // As the service does for a device it made the sound owner: each message is followed by
    // the lease that asks this device to chime.
    service_ = start_service_at_build_ports(60s, [](devservice::Options& o) { o.assign_sound_leases = true; });
    user_ = *service_->demo_user();
  }

  // The product signed in from its keyring, as a start after an earlier sign-in is.
  void run(const std::string& name, shell::ShellOptions options,
           const std::function<void(const platform::AppHandle&)>& body) {
    const std::string profile = "realtime-" + name;
    std::filesystem::remove_all(temp_dir(profile));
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
    ASSERT_TRUE(wait_for([&] { return shown() >= 1; }, 10s));
    std::this_thread::sleep_for(1'500ms);
    EXPECT_TRUE(chime_heard(recorder.stop())) << "the chime is not heard";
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
    ASSERT_TRUE(wait_for([&] { return link_connected(app) && service_->ws_open_count() == 1; }, 10s));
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
      ASSERT_TRUE(wait_for([&] { return link_connected(app); }, 10s)) << "cycle " << cycle;
      titles.push_back("awake " + std::to_string(cycle));
      service_->add_notification(user_.user_id, message(titles.back()));
      ASSERT_TRUE(wait_for([&] { return times_shown(titles.end()[-2]) >= 1 && times_shown(titles.back()) >= 1; }, 10s))
          << "cycle " << cycle;
    }
    // Each title was seen shown once above; none is shown a second time.
    EXPECT_TRUE(never_within(
        [&] { return std::ranges::any_of(titles, [&](const std::string& t) { return times_shown(t) != 1; }); }, 300ms));
    for (const auto& title : titles) EXPECT_EQ(times_shown(title), 1) << title;
  });
}

}  // namespace
}  // namespace brisel::test

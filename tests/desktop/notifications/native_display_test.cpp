// The notification display against a real notification server (dunst, on the test's own
// session bus, so that it may clear and click every notification it shows): what goes over
// D-Bus, the server's own action command opening the notification's place in the main
// window; and, on a bus of its own, a server that never answers.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "../shell/product_harness.hpp"
#include "auth/keyring_store.hpp"
#include "auth/manager.hpp"
#include "notifications/display.hpp"
#include "notifications/manager.hpp"
#include "platform/freedesktop/libnotify_display.hpp"
#include "platform/headless/headless_backend.hpp"
#include "shell/run_events.hpp"
#include "support/app_tasks.hpp"
#include "support/notify_monitor.hpp"
#include "support/pushed_notification.hpp"
#include "support/silent_notification_server.hpp"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildMode = "BRISEL_NATIVE_DISPLAY_CHILD";

int dunst_count(const char* which) {
  std::string command = std::string("dunstctl count ") + which;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[64];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return std::atoi(out.c_str());
}

// A headless application with the desktop's notification display and a notification
// manager on `timings` (the product's by default), as the product's setup manages them: the
// manager follows the server's changes and, given a store file, keeps it at quit.
platform::AppBuilder app_with_display(std::shared_ptr<platform::NotificationDisplay> display,
                                      const std::string& folder, notifications::ManagerTimings timings = {},
                                      std::optional<std::filesystem::path> store = std::nullopt) {
  platform::AppBuilder builder;
  builder.data_dir(temp_dir(folder)).setup([display, timings, store](const platform::AppHandle& app) {
    app.manage(display);
    auto manager = store ? notifications::NotificationManager::with_store_path(app.executor(), *store, timings)
                         : notifications::NotificationManager::create(app.executor(), timings);
    app.on_halt([weak = std::weak_ptr<notifications::NotificationManager>(manager)] {
      if (auto shown = weak.lock()) (void)shown->keep_in_flight_and_flush();
    });
    app.manage(manager);
    app.manage(std::make_shared<DesktopDiagnostics>(std::nullopt));
    notifications::follow_server_changes(app);
    return std::expected<void, std::string>{};
  });
  return builder;
}

notifications::DesktopNotification titled(std::string id, std::string title, std::string body = "x") {
  auto notification = pushed_message(std::move(id), std::move(body));
  notification.title = std::move(title);
  return notification;
}

// The display's two answers, waited for on the test thread.
std::optional<platform::NotificationServerInfo> ask(platform::NotificationDisplay& display) {
  std::promise<std::optional<platform::NotificationServerInfo>> answer;
  auto result = answer.get_future();
  display.query_server([&answer](std::optional<platform::NotificationServerInfo> info) { answer.set_value(info); });
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

bool post(
    platform::NotificationDisplay& display, platform::SystemNotification notification,
    platform::NotificationDisplay::AnswerCallback answered = [](platform::NotificationAnswer) {}) {
  std::promise<bool> answer;
  auto result = answer.get_future();
  display.post(
      std::move(notification),
      [&answer](const std::expected<void, platform::PlatformError>& posted) { answer.set_value(posted.has_value()); },
      std::move(answered));
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

TEST(NativeDisplay, PostsTheApplicationsNameTextsActionAndHintsOverDBus) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  (void)std::system("dunstctl close-all");
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work"});
  const auto server = ask(*display);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->supports("actions"));

  auto routed = pushed_message("dbus-1", "5 < 6 & \"quotes\" <b>not bold</b>");
  ASSERT_TRUE(post(*display, notifications::system_notification(routed, *server)));
  auto routeless = pushed_message("dbus-2", "no route");
  routeless.route.reset();
  ASSERT_TRUE(post(*display, notifications::system_notification(routeless, *server)));

  ASSERT_TRUE(wait_for([&] { return monitor.calls().size() == 2; }));
  const auto calls = monitor.calls();
  EXPECT_EQ(calls[0].app_name, "Brisel Work");
  EXPECT_EQ(calls[0].summary, "Ada Lovelace");
  if (server->supports("body-markup")) {
    EXPECT_EQ(calls[0].body, "5 &lt; 6 &amp; &quot;quotes&quot; &lt;b&gt;not bold&lt;/b&gt;");
  } else {
    EXPECT_EQ(calls[0].body, "5 < 6 & \"quotes\" <b>not bold</b>");
  }
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(calls[0].suppress_sound, true);
  EXPECT_EQ(calls[0].desktop_entry, "com.brisellabs.work");
  EXPECT_EQ(calls[1].body, "no route");
  EXPECT_TRUE(calls[1].actions.empty());
  (void)std::system("dunstctl close-all");
}

// What became of one routed notification's answer callback.
struct AnswerTrack {
  std::atomic<int> answers{0};
  std::atomic<bool> dismissed{false};
  std::atomic<bool> released{false};
};

platform::NotificationDisplay::AnswerCallback tracked(const std::shared_ptr<AnswerTrack>& track) {
  auto release = std::shared_ptr<void>(nullptr, [track](void*) { track->released = true; });
  return [track, release](platform::NotificationAnswer answer) {
    ++track->answers;
    if (answer == platform::NotificationAnswer::Dismissed) track->dismissed = true;
  };
}

TEST(NativeDisplay, RoutedNotificationsWaitInABoundedTableUntilTheirFirstAnswer) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  (void)std::system("dunstctl close-all");
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work", 3s, 60s, 2});
  std::vector<std::shared_ptr<AnswerTrack>> tracks;
  for (int i = 0; i < 3; ++i) {
    tracks.push_back(std::make_shared<AnswerTrack>());
    ASSERT_TRUE(post(*display, {"Routed " + std::to_string(i), "body", true, "", "", {}}, tracked(tracks.back())));
  }
  // Beyond two waiting, the oldest is forgotten.
  EXPECT_TRUE(wait_for([&] { return tracks[0]->released.load(); }));
  EXPECT_FALSE(tracks[1]->released);
  EXPECT_FALSE(tracks[2]->released);
  (void)std::system("dunstctl close-all");
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(wait_for([&] { return tracks[i]->released.load(); })) << i;
    EXPECT_EQ(tracks[i]->answers, 1) << i;
    EXPECT_TRUE(tracks[i]->dismissed) << i;
  }
  EXPECT_EQ(tracks[0]->answers, 0);
}

TEST(NativeDisplay, TheServersActionCommandOpensTheRouteInTheMainWindow) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  auto service = start_service_at_build_ports();
  // Signed out, so that the click's route has to survive the sign-in it leads to.
  auth::KeyringSecureStore keyring({std::chrono::seconds(5)});
  (void)keyring.remove(kRefreshKey);
  const std::string profile = "notify-click";
  std::filesystem::remove_all(temp_dir(profile));
  (void)std::system("dunstctl close-all");
  run_gtk_app(
      product("notify-click", profile), product_gtk_options(profile),
      [&](const platform::AppHandle& app) {
        ASSERT_TRUE(wait_for([&] { return has_event(app, "notification.permission status=granted"); }, 20s));
        auto auth = app.state<auth::AuthManager>();
        ASSERT_TRUE(auth);
        // The start-up opens the sign-in page, and its first reconcile, finding no session,
        // opens it again with fresh proofs: the click comes once the page of the proofs that
        // stay pending is there (a page at rest for a while is not enough on a busy machine).
        ASSERT_TRUE(wait_for(
            [&] {
              const auto path = page_path(app);
              const auto pending = auth->pending_login();
              return has_event(app,
                               "auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out") &&
                     pending && path.starts_with("/login?next=") && path.find(pending->state) != std::string::npos;
            },
            30s))
            << page_path(app);
        // Its address shows before its document has replaced the one before it; a click's
        // navigation in the leaving document would be dropped with it. The page itself tells
        // when it has loaded.
        const std::string state = auth->pending_login()->state;
        ASSERT_TRUE(act_until(app, "/login", "if (location.search.indexOf('" + state + "') >= 0) fetch('/notify-click-rests')",
                              [&] { return !service->requests_to("GET", "/notify-click-rests").empty(); }))
            << page_path(app);
        auto main = app.window("main");
        ASSERT_TRUE(main);
        app.post_main([main] { main->hide(); });
        ASSERT_TRUE(wait_for([&] { return !main->is_visible(); }));

        auto manager = app.state<notifications::NotificationManager>();
        ASSERT_EQ(await_on(app, manager->show(app, pushed_message("click-1", "See you at 10"))), true);
        ASSERT_TRUE(wait_for([] { return dunst_count("displayed") >= 1; }));
        ASSERT_EQ(std::system("dunstctl action 0"), 0);

        EXPECT_TRUE(wait_for(
            [&] {
              return has_event(app,
                               "notification.clicked audioPolicy=message_chime kind=dm_received outcome=default "
                               "priority=normal targetType=message");
            },
            10s));
        EXPECT_TRUE(wait_for([&] { return main->is_visible(); }));
        EXPECT_TRUE(has_event(app, "webview.navigate target=messages"));
        // Not signed in on the web, the web application sends the route on to its login page,
        // which hands it over to the desktop sign-in as the place to return to. (The page
        // itself moves on to the sign-in at once: only what the sign-in keeps lasts.)
        const std::string route = "/messages/channel-7?message=message-9";
        ASSERT_TRUE(wait_for([&] { return has_event(app, "auth.handoff_started returnPath=messages"); }, 20s))
            << page_path(app) << ::testing::PrintToString(event_lines(*app.state<DesktopDiagnostics>()));
        // (The event is recorded as the hand-off starts, before the sign-in has taken the path.)
        EXPECT_TRUE(wait_for([&] { return auth->after_auth_path() == route; }))
            << auth->after_auth_path().value_or("(none)");
        // Signed in on the page, the main window comes back to the notification's place.
        // (The login page that carried the route is a "/login" too: only the one the hand-off
        // leads to signs in for the desktop.)
        ASSERT_TRUE(act_until(app, "/login",
                              "if (location.search.indexOf('next=%2Fdesktop%2Fauthorize') >= 0) "
                              "document.querySelector('form').submit()",
                              [&] { return page_path(app).starts_with("/desktop/authorize?"); }))
            << page_path(app);
        ASSERT_TRUE(act_until(app, "/desktop/authorize", "document.getElementById('approve').click()",
                              [&] { return auth->state() == auth::SessionState::SignedIn; }));
        EXPECT_TRUE(wait_for([&] { return has_event(app, "auth.callback_completed returnPath=messages"); }, 20s));
        EXPECT_TRUE(wait_for([&] { return page_path(app) == route; }, 20s)) << page_path(app);
        (void)std::system("dunstctl close-all");
      },
      shell::handle_run_event);
  (void)keyring.remove(kRefreshKey);
}

// Runs only as the child of the test below, on a bus where the server never answers.
TEST(NativeDisplayChild, ASilentServerHoldsEachNotificationOnlyForTheTimeOut) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by NativeDisplay.ASilentServerHoldsEachNotification...";
  auto& server = SilentNotificationServer::start();
  ASSERT_TRUE(wait_for([&] { return server.owned(); }));
  constexpr auto kTimeout = 300ms;
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work", kTimeout});
  {
    platform::headless::HeadlessRunner runner(app_with_display(display, "silent-server"));
    ASSERT_TRUE(runner.backend().wait_ready());
    const auto app = runner.app();
    auto manager = app.state<notifications::NotificationManager>();
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(await_on(app, manager->show(app, pushed_message("silent-" + std::to_string(i), "x"))), false);
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(took, kTimeout - 50ms);
      EXPECT_LT(took, kTimeout + 1500ms);
      EXPECT_EQ(manager->display_gate()->reason, "settings_unavailable");
      manager->reopen_display(app, "foreground");
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(await_on(app,
                       [](platform::AppHandle a) -> boost::asio::awaitable<bool> {
                         co_await notifications::request_notification_permission(std::move(a));
                         co_return true;
                       }(app)),
              true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kTimeout + 1500ms);
    EXPECT_TRUE(wait_for([&] { return has_event(app, "notification.permission status=error"); }));
    EXPECT_EQ(server.calls_taken(), 4);  // capability queries only: nothing was posted
  }
  test::end_child_test();  // the serving thread never ends
}

TEST(NativeDisplay, ASilentServerHoldsEachNotificationOnlyForTheTimeOut) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  EXPECT_TRUE(run_child_on_own_bus("NativeDisplayChild.ASilentServerHoldsEachNotificationOnlyForTheTimeOut", kChildMode));
}

// Runs only as the child of the test below, on a bus whose server answers Notify slowly.
TEST(NativeDisplayChild, AHeldNotifyDelaysNoOtherNotificationAndALateAnswerShowsItOnce) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by NativeDisplay.AHeldNotify...";
  auto& server = SlowNotificationServer::start();
  ASSERT_TRUE(wait_for([&] { return server.owned(); }));
  constexpr auto kTimeout = 300ms;
  server.answer_after("held", 1500ms);
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work"});
  {
    platform::headless::HeadlessRunner runner(
        app_with_display(display, "slow-server", notifications::ManagerTimings{.display_timeout = kTimeout}));
    ASSERT_TRUE(runner.backend().wait_ready());
    const auto app = runner.app();
    auto manager = app.state<notifications::NotificationManager>();
    auto held = pushed_message("held-1", "x");
    held.title = "held";
    auto next = pushed_message("next-1", "y");
    next.title = "next";
    // The held one first; the next one does not wait for its answer.
    auto first = std::make_shared<std::promise<bool>>();
    auto held_result = first->get_future();
    app.spawn(detail::into(manager->show(app, held), first), "test.held");
    ASSERT_TRUE(wait_for([&] { return server.notified("held") == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(await_on(app, manager->show(app, next)), true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kTimeout);
    // At its time-out the held one counts as failed; the gate stays open, as the next one,
    // asked after it, was shown ...
    ASSERT_EQ(held_result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(held_result.get());
    EXPECT_FALSE(manager->is_seen("held-1"));
    EXPECT_FALSE(manager->display_gate());
    // ... and its late answer marks it shown: it is not posted again.
    EXPECT_TRUE(wait_for([&] { return manager->is_seen("held-1"); }));
    // Recorded once the id is on disk, a moment after it reads as seen.
    EXPECT_TRUE(wait_for(
        [&] {
          return has_event(app,
                           "notification.displayed audioPolicy=message_chime kind=dm_received late=true "
                           "priority=normal surface=os_notification targetType=message");
        },
        5s));
    manager->reopen_display(app, "foreground");
    EXPECT_EQ(await_on(app, manager->show(app, held)), false);
    EXPECT_EQ(server.notified("held"), 1);
    EXPECT_EQ(server.notified("next"), 1);
  }
  test::end_child_test();  // the serving thread never ends
}

// (Its child's verdict is an assertion result: compared with 0, a failed child passed.)
TEST(NativeDisplay, AHeldNotifyDelaysNoOtherNotificationAndALateAnswerShowsItOnce) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  EXPECT_TRUE(
      run_child_on_own_bus("NativeDisplayChild.AHeldNotifyDelaysNoOtherNotificationAndALateAnswerShowsItOnce", kChildMode));
}

// Runs only as the child of the test below, on a bus whose server holds the first Notify.
TEST(NativeDisplayChild, ALateAnswerOpensTheWayForTheNextMessage) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by NativeDisplay.ALateAnswerOpensTheWay...";
  auto& server = SlowNotificationServer::start();
  ASSERT_TRUE(wait_for([&] { return server.owned(); }));
  constexpr auto kTimeout = 300ms;
  server.answer_after("held", 1500ms);
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work"});
  {
    platform::headless::HeadlessRunner runner(
        app_with_display(display, "late-answer", notifications::ManagerTimings{.display_timeout = kTimeout}));
    ASSERT_TRUE(runner.backend().wait_ready());
    const auto app = runner.app();
    auto manager = app.state<notifications::NotificationManager>();
    auto held = pushed_message("held-1", "x");
    held.title = "held";
    // Past its time-out the held one failed and closed the gate ...
    EXPECT_EQ(await_on(app, manager->show(app, held)), false);
    ASSERT_TRUE(manager->display_gate());
    EXPECT_EQ(manager->display_gate()->reason, "os_display_failed");
    // ... its late answer shows the server works, and opens it again.
    ASSERT_TRUE(wait_for([&] { return manager->is_seen("held-1"); }));
    EXPECT_TRUE(wait_for([&] { return !manager->display_gate(); }));
    auto after = pushed_message("after-1", "y");
    after.title = "after";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(await_on(app, manager->show(app, after)), true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(server.notified("after"), 1);
    EXPECT_EQ(server.notified("held"), 1);
  }
  test::end_child_test();  // the serving thread never ends
}

TEST(NativeDisplay, ALateAnswerOpensTheWayForTheNextMessage) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  EXPECT_TRUE(run_child_on_own_bus("NativeDisplayChild.ALateAnswerOpensTheWayForTheNextMessage", kChildMode));
}

// Runs only as the child of the test below, on a bus where a server of the test's own takes
// the name over from another in the middle of a burst, with no gap.
TEST(NativeDisplayChild, AServerTakingTheNameOverGetsTheRestAtOnceAndNoIdOfTheOldOne) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by NativeDisplay.AServerTakingTheNameOver...";
  auto& first = TakeoverNotificationServer::start({{"body", "body-markup", "actions"}, true, false});
  ASSERT_TRUE(wait_for([&] { return first.owned(); }, 5s));
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work"});
  platform::headless::HeadlessRunner runner(app_with_display(display, "takeover"));  // the product's timings
  ASSERT_TRUE(runner.backend().wait_ready());
  const auto app = runner.app();
  auto manager = app.state<notifications::NotificationManager>();

  // A ringing call's notification, and a message read as markup, on the first server.
  auto call = titled(notifications::DesktopNotification::call_ringing_id("call-1"), "Ada is calling", "Audio call");
  call.target_type = "call";
  call.call_id = "call-1";
  call.channel_id = "channel-7";
  ASSERT_EQ(await_on(app, manager->show(app, call)), true);
  ASSERT_EQ(await_on(app, manager->show(app, titled("markup-1", "markup before", "<b>bold</b>"))), true);
  EXPECT_EQ(first.body("markup before"), "&lt;b&gt;bold&lt;/b&gt;");
  const auto call_id = first.id("Ada is calling");
  ASSERT_NE(call_id, 0u);

  // A burst, the second server taking the name from the first a third of the way through.
  constexpr int kBurst = 150;
  std::vector<std::future<bool>> results;
  TakeoverNotificationServer* second = nullptr;
  for (int i = 0; i < kBurst; ++i) {
    if (i == kBurst / 3) second = &TakeoverNotificationServer::start({{"body", "actions"}, false, true});
    auto out = std::make_shared<std::promise<bool>>();
    results.push_back(out->get_future());
    const auto title = "burst " + std::to_string(i);
    app.spawn(detail::into(manager->show(app, titled(title, title)), out), "test.burst");
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(wait_for([&] { return second->owned() && first.gone(); }, 10s));
  for (auto& result : results) ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  // Each message on one server once: the first showed those it answered before it left,
  // the second all the rest, those out to the first as it left included.
  for (int i = 0; i < kBurst; ++i) {
    const auto title = "burst " + std::to_string(i);
    EXPECT_EQ(first.notified(title) + second->notified(title), 1) << title;
    EXPECT_TRUE(manager->is_seen(title)) << title;
  }
  EXPECT_GT(second->counts().size(), 0u);
  EXPECT_FALSE(manager->display_gate());
  EXPECT_FALSE(has_event(app, "notification.display_unavailable"));

  // The second server reads no markup: its bodies go as they are, whatever the first read.
  ASSERT_EQ(await_on(app, manager->show(app, titled("markup-2", "markup after", "<b>bold</b>"))), true);
  EXPECT_EQ(second->body("markup after"), "<b>bold</b>");

  // The call ends. The second server gave the call's id to one of its own, which stays;
  // the call's notification went with the first server.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& [title, count] : second->counts())
      if (second->id(title) == call_id) return true;
    return false;
  }));
  display->withdraw(notifications::DesktopNotification::call_ringing_id("call-1"));
  // The control: a notification of the second server's, withdrawn after the call's, is
  // closed there; nothing before it was.
  auto control = notifications::make_display_notifier(display);
  ASSERT_TRUE(control->post_keyed("control", "closed", "control-key"));
  ASSERT_TRUE(wait_for([&] { return second->notified("control") == 1; }, 10s));
  control->withdraw("control-key");
  ASSERT_TRUE(wait_for([&] { return !second->closes().empty(); }, 10s));
  EXPECT_EQ(second->closes(), (std::vector<guint32>{second->id("control")}));
  EXPECT_TRUE(first.closes().empty());

  // A message now goes to the second server at once: nothing holds it back.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(await_on(app, manager->show(app, titled("after-1", "after the takeover"))), true);
  std::printf("takeover: a message after it was shown in %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_EQ(second->notified("after the takeover"), 1);
  test::end_child_test();  // the serving threads never end
}

TEST(NativeDisplay, AServerTakingTheNameOverGetsTheRestAtOnceAndNoIdOfTheOldOne) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  EXPECT_TRUE(
      run_child_on_own_bus("NativeDisplayChild.AServerTakingTheNameOverGetsTheRestAtOnceAndNoIdOfTheOldOne", kChildMode));
}

// Runs only as the child of the test below, on a bus whose server answers each Notify after
// 3 s.
TEST(NativeDisplayChild, AQuitWithDisplaysInFlightKeepsThemShownAcrossARestart) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by NativeDisplay.AQuitWithDisplaysInFlight...";
  auto& server = SlowNotificationServer::start();
  ASSERT_TRUE(wait_for([&] { return server.owned(); }, 5s));
  server.answer_all_after(3s);
  const auto store = temp_dir("quit-in-flight-store") / std::string(notifications::kSeenStoreFileName);
  std::filesystem::remove(store);
  const std::vector<std::string> ids = {"in-flight-1", "in-flight-2", "in-flight-3"};
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work"});
  {
    std::optional<platform::headless::HeadlessRunner> runner(
        std::in_place, app_with_display(display, "quit-in-flight", {}, store));  // the product's timings
    ASSERT_TRUE(runner->backend().wait_ready());
    const auto app = runner->app();
    auto manager = app.state<notifications::NotificationManager>();
    std::vector<std::future<bool>> results;
    for (const auto& id : ids) {
      auto out = std::make_shared<std::promise<bool>>();
      results.push_back(out->get_future());
      app.spawn(detail::into(manager->show(app, titled(id, id)), out), "test.in_flight");
    }
    ASSERT_TRUE(wait_for([&] { return std::ranges::all_of(ids, [&](const auto& id) { return server.notified(id) == 1; }); },
                         10s));
    // The quit (the same halt as a SIGTERM's) does not wait for the server's answers.
    const auto t0 = std::chrono::steady_clock::now();
    runner.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    std::printf("quit with three displays in flight: %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(server.answered(), 0);
  }
  EXPECT_EQ(notifications::seen_store::load(store).shown.size(), ids.size());
  // Started again: none of them is posted a second time.
  {
    platform::headless::HeadlessRunner runner(app_with_display(display, "quit-in-flight", {}, store));
    ASSERT_TRUE(runner.backend().wait_ready());
    const auto app = runner.app();
    auto manager = app.state<notifications::NotificationManager>();
    for (const auto& id : ids) {
      EXPECT_TRUE(manager->is_seen(id)) << id;
      EXPECT_EQ(await_on(app, manager->show(app, titled(id, id))), false) << id;
      EXPECT_EQ(server.notified(id), 1) << id;
    }
  }
  test::end_child_test();  // the serving thread never ends
}

TEST(NativeDisplay, AQuitWithDisplaysInFlightKeepsThemShownAcrossARestart) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  EXPECT_TRUE(run_child_on_own_bus("NativeDisplayChild.AQuitWithDisplaysInFlightKeepsThemShownAcrossARestart", kChildMode));
}

// 300 messages at once against the session's own server: each shown once, the server asked
// for its capabilities once for the whole burst (a question per message used to leave the
// server answering them for seconds, or hanging), and the server still answers after it.
TEST(NativeDisplay, ABurstOf300IsShownOnceEachAfterOneCapabilityQuestion) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  (void)std::system("dunstctl close-all");
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  auto display = platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work"});
  platform::headless::HeadlessRunner runner(app_with_display(display, "burst-300"));  // the product's timings
  ASSERT_TRUE(runner.backend().wait_ready());
  const auto app = runner.app();
  auto manager = app.state<notifications::NotificationManager>();
  constexpr int kBurst = 300;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kBurst; ++i) {
    auto out = std::make_shared<std::promise<bool>>();
    results.push_back(out->get_future());
    app.spawn(detail::into(manager->show(app, pushed_message("burst-" + std::to_string(i), "message " + std::to_string(i))),
                           out),
              "test.burst");
  }
  // Every delivery returns. On a loaded machine the server may take some of the 300 past the
  // display's 4 s: those count as not shown when they return, and are marked shown (and open
  // the gate their time-outs closed) when the server's answer comes.
  for (auto& result : results) ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  const auto all_seen = [&] {
    for (int i = 0; i < kBurst; ++i)
      if (!manager->is_seen("burst-" + std::to_string(i))) return false;
    return true;
  };
  EXPECT_TRUE(wait_for(all_seen, 60s));
  EXPECT_TRUE(wait_for([&] { return !manager->display_gate(); }));
  EXPECT_TRUE(wait_for([&] { return monitor.count() >= static_cast<std::size_t>(kBurst); }));
  std::set<std::string> bodies;
  for (const auto& call : monitor.calls()) bodies.insert(call.body);
  EXPECT_EQ(monitor.count(), static_cast<std::size_t>(kBurst));  // once each
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kBurst));
  EXPECT_LE(monitor.capability_calls(), 1);
  // The server still answers, a question of its own. A hung server never does; a loaded
  // machine's may take seconds, still drawing the burst.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "GetServerInformation", nullptr,
                                                G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 15000, nullptr, nullptr);
  EXPECT_NE(reply, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
  (void)std::system("dunstctl close-all");
}

}  // namespace
}  // namespace brisel::test

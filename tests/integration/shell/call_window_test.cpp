// The call window's two commands in the assembled application against the local service:
// the answer reaches the service, the ring stops, the window closes and an answered call
// opens in the main window; failures leave the ring and the window for another try.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "app_harness.hpp"
#include "calls/commands.hpp"
#include "calls/overlay.hpp"
#include "calls/page.hpp"
#include "dock/dock.hpp"
#include "realtime/client.hpp"
#include "shell/page_commands.hpp"
#include "state/coordinator.hpp"
#include "support/incoming_call.hpp"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;
using auth::SessionState;
using devservice::Service;
using notifications::BuiltInSound;
using support::json::Json;

class CallWindow : public ::testing::Test {
 protected:
  Service service_{};
  TempDir data_;
  std::shared_ptr<auth::MemorySecureStore> keychain_ = std::make_shared<auth::MemorySecureStore>();
  devservice::SeededUser user_ = service_.add_user({"ada@brisel.test", "Ada"});

  std::unique_ptr<AppUnderTest> start(bool signed_in = true,
                                      const std::function<void(shell::ShellOptions&)>& adjust = {}) {
    if (signed_in) keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
    auto app = std::make_unique<AppUnderTest>(service_, keychain_, data_.path(), std::string(), adjust);
    EXPECT_TRUE(app->backend().wait_ready());
    EXPECT_TRUE(eventually([&] {
      auto auth = app->auth();
      return auth && auth->state() == (signed_in ? SessionState::SignedIn : SessionState::SignedOut);
    }));
    return app;
  }

  // A call rings for the user: registered with the service, then its frame dispatched as the
  // realtime link's connection would.
  std::string ring(AppUnderTest& app, std::string channel = "channel 1/a") {
    const auto id = service_.ring(user_.user_id, {"", channel, "Grace", "video"}, false);
    ring_again(app, id, channel);
    return id;
  }
  // The call's ringing frame comes (once more, for a call rung again).
  void ring_again(AppUnderTest& app, const std::string& id, const std::string& channel = "channel 1/a") {
    EXPECT_TRUE(receive_ringing_frame(app.app(), ringing_frame(id, channel, "Grace", "video")));
    app.backend().sync();
    app.backend().page_load("incoming-call", platform::PageLoadPhase::Finished, "about:blank");
    EXPECT_TRUE(call_window(app) && call_window(app)->is_visible());
  }

  static std::shared_ptr<platform::headless::HeadlessWindow> call_window(const AppUnderTest& app) {
    app.backend().sync();
    return app.backend().window("incoming-call");
  }
  static bool ringing(const AppUnderTest& app) { return app.sounds->sounding(BuiltInSound::Ringtone) > 0; }
  static std::optional<platform::CommandAnswer> accept(AppUnderTest& app, const std::string& id,
                                                       const std::string& channel = "channel 1/a") {
    return app.backend().invoke("incoming-call", "accept_incoming_call", {{"callId", id}, {"channelId", channel}});
  }
  static std::optional<platform::CommandAnswer> decline(AppUnderTest& app, const std::string& id) {
    return app.backend().invoke("incoming-call", "decline_incoming_call", {{"callId", id}});
  }
  static std::string encoded(const std::string& id) { return calls::encode_url_component(id); }
};

TEST_F(CallWindow, AnswerTellsTheServiceStopsTheRingClosesTheWindowAndOpensTheCall) {
  auto app = start();
  const auto id = ring(*app);
  EXPECT_TRUE(ringing(*app));
  auto main = app->backend().window("main");
  main->hide();
  app->backend().minimize("main");
  const auto navigations_before = app->navigations().size();

  const auto answer = accept(*app, id);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->error;
  EXPECT_EQ(answer->value, Json(nullptr));
  EXPECT_EQ(service_.requests_to("POST", "/api/v1/calls/" + encoded(id) + "/accept").size(), 1u);
  EXPECT_EQ(service_.call_state(id), devservice::CallState::Accepted);
  EXPECT_TRUE(eventually([&] { return !ringing(*app); }));
  EXPECT_EQ(call_window(*app), nullptr);
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), std::nullopt);

  // The main window comes forward on the call's route.
  const auto navigations = app->navigations();
  ASSERT_EQ(navigations.size(), navigations_before + 1);
  EXPECT_NE(navigations.back().find("var path = \"/calls/channel%201%2Fa?callId=" + encoded(id) + "\";"),
            std::string::npos)
      << navigations.back();
  EXPECT_NE(navigations.back().find("var notification = false;"), std::string::npos);
  EXPECT_TRUE(main->is_visible());
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->focused());
  EXPECT_TRUE(app->has_event("webview.navigate target=calls"));
}

// The call's own notification: the one thing sure to be seen above the focused application
// on a Wayland desktop, so it answers and rejects the call with the window's own commands.
// How often the window was asked to come forward.
std::size_t focus_requests(const std::shared_ptr<platform::headless::HeadlessWindow>& window) {
  return window ? static_cast<std::size_t>(std::ranges::count(window->operations(), std::string("set_focus"))) : 0;
}

std::optional<std::size_t> call_notification(const AppUnderTest& app, const std::string& id) {
  std::optional<std::size_t> index;
  eventually([&] {
    const auto posted = app.display->posted();
    for (std::size_t i = 0; i < posted.size(); ++i)
      if (posted[i].key == "call.ringing:" + id) index = i;
    return index.has_value();
  });
  return index;
}

TEST_F(CallWindow, TheCallsNotificationAnswersAndRejectsWithTheWindowsOwnCommands) {
  auto app = start();
  struct Case {
    platform::NotificationAnswer answer;
    devservice::CallState state;
    std::string request;
    bool opens_the_call;
  };
  const std::vector<Case> cases = {
      {platform::NotificationAnswer::Accept, devservice::CallState::Accepted, "accept", true},
      {platform::NotificationAnswer::Decline, devservice::CallState::Declined, "decline", false},
  };
  for (const auto& c : cases) {
    const auto id = ring(*app);
    const auto index = call_notification(*app, id);
    ASSERT_TRUE(index) << c.request;
    const auto shown = app->display->posted()[*index];
    EXPECT_TRUE(shown.call_actions);
    EXPECT_TRUE(shown.open_action);
    EXPECT_EQ(shown.category, "call.incoming");
    EXPECT_EQ(shown.urgency, platform::NotificationUrgency::Critical);
    const auto navigations_before = app->navigations().size();
    ASSERT_TRUE(app->display->answer(*index, c.answer));
    EXPECT_TRUE(eventually([&] { return service_.call_state(id) == c.state; })) << c.request;
    EXPECT_EQ(service_.requests_to("POST", "/api/v1/calls/" + encoded(id) + "/" + c.request).size(), 1u);
    EXPECT_TRUE(eventually([&] { return !ringing(*app); })) << c.request;
    EXPECT_TRUE(eventually([&] { return call_window(*app) == nullptr; })) << c.request;
    EXPECT_TRUE(eventually([&] { return app->navigations().size() == navigations_before + (c.opens_the_call ? 1 : 0); }))
        << c.request;
    EXPECT_TRUE(app->has_event("notification.clicked audioPolicy=silent kind=call_ringing outcome=" + c.request +
                               " priority=high targetType=call"));
  }
}

TEST_F(CallWindow, AFailedAnswerFromTheNotificationKeepsTheRingAndBringsTheWindowForward) {
  auto app = start();
  const auto id = ring(*app);
  service_.script("POST", "/api/v1/calls/" + encoded(id) + "/accept",
                  devservice::ScriptedAnswer::error(500, "oops", "Broken."));
  const auto asked_before = focus_requests(call_window(*app));
  const auto index = call_notification(*app, id);
  ASSERT_TRUE(index);
  ASSERT_TRUE(app->display->answer(*index, platform::NotificationAnswer::Accept));
  EXPECT_TRUE(eventually([&] {
    return app->has_event("call.notification_answer_failed reason=" + std::string(calls::kAcceptFailed));
  }));
  EXPECT_TRUE(eventually([&] { return focus_requests(call_window(*app)) > asked_before; }));
  EXPECT_TRUE(eventually([&] { return ringing(*app); }));
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), id);
}

TEST_F(CallWindow, AClickOnTheCallsNotificationBringsTheCallWindowForward) {
  auto app = start();
  const auto id = ring(*app);
  const auto asked_before = focus_requests(call_window(*app));
  const auto navigations_before = app->navigations().size();
  const auto index = call_notification(*app, id);
  ASSERT_TRUE(index);
  ASSERT_TRUE(app->display->answer(*index, platform::NotificationAnswer::Activated));
  EXPECT_TRUE(eventually([&] { return focus_requests(call_window(*app)) > asked_before; }));
  EXPECT_EQ(app->navigations().size(), navigations_before) << "the main window was sent to the call";
  EXPECT_TRUE(ringing(*app));
  EXPECT_EQ(service_.call_state(id), devservice::CallState::Ringing);
}

TEST_F(CallWindow, RejectTellsTheServiceAndLeavesTheMainWindowAlone) {
  auto app = start();
  const auto id = ring(*app);
  const auto navigations_before = app->navigations().size();
  const auto answer = decline(*app, id);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->error;
  EXPECT_EQ(service_.requests_to("POST", "/api/v1/calls/" + encoded(id) + "/decline").size(), 1u);
  EXPECT_EQ(service_.call_state(id), devservice::CallState::Declined);
  EXPECT_TRUE(eventually([&] { return !ringing(*app); }));
  EXPECT_EQ(call_window(*app), nullptr);
  EXPECT_EQ(app->navigations().size(), navigations_before);
  EXPECT_FALSE(app->has_event("webview.navigate target=calls"));
}

TEST_F(CallWindow, FailuresKeepTheRingAndTheWindowForAnotherTry) {
  auto app = start();
  const auto id = ring(*app);
  const std::string accept_path = "/api/v1/calls/" + encoded(id) + "/accept";
  const std::string decline_path = "/api/v1/calls/" + encoded(id) + "/decline";
  service_.script("POST", accept_path, devservice::ScriptedAnswer::error(500, "oops", "Broken."));
  service_.script("POST", decline_path, devservice::ScriptedAnswer::failing(devservice::Fault::Reset));
  struct Case {
    std::optional<platform::CommandAnswer> answer;
    std::string_view error;
  };
  const std::vector<Case> cases = {{accept(*app, id), calls::kAcceptFailed},
                                   {decline(*app, id), calls::kDeclineFailed}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.answer);
    EXPECT_FALSE(c.answer->ok);
    EXPECT_EQ(c.answer->error, c.error);
  }
  // The failed accept started the ring again through the worker, which may not have got
  // to it yet on a busy machine.
  EXPECT_TRUE(eventually([&] { return ringing(*app); }));
  ASSERT_NE(call_window(*app), nullptr);
  EXPECT_TRUE(call_window(*app)->is_visible());
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), id);
  // The next try goes through.
  const auto again = accept(*app, id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ok) << again->error;
  EXPECT_TRUE(eventually([&] { return !ringing(*app); }));
}

// The ring worker held in its first attempt until the returned flag is set; the test sets
// it before it ends.
std::shared_ptr<std::atomic<bool>> hold_ring_worker(AppUnderTest& app) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  app.sounds->on_play([release](BuiltInSound sound) {
    if (sound != BuiltInSound::Ringtone) return;
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  return release;
}

// Neither the ring worker nor a busy blocking pool holds the frame: the window is asked for
// at once and the ring starts while both of the pool's threads are taken by long jobs (an
// update download, name lookups).
TEST_F(CallWindow, TheWindowAndTheRingWaitNeitherForTheWorkerNorForTheBlockingPool) {
  auto app = start();
  auto pool = app->app().blocking_pool();
  ASSERT_TRUE(pool);
  auto pool_free = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 2; ++i)
    boost::asio::post(*pool, [pool_free] {
      while (!*pool_free) std::this_thread::sleep_for(1ms);
    });
  const auto release = hold_ring_worker(*app);
  const auto id = service_.ring(user_.user_id, {"", "channel-1", "Grace", "audio"}, false);
  receive_frame(app->app(), ringing_frame(id, "channel-1", "Grace", "audio"));  // returns at once
  EXPECT_NE(call_window(*app), nullptr);
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), id);
  EXPECT_FALSE(app->has_event("call.ring_audio mode=audio status=Started"));
  *release = true;
  // Started, not timed out: the worker answered within its reply limit, with the pool
  // still taken (a ring past that limit is recorded with another status).
  EXPECT_TRUE(eventually([&] { return app->has_event("call.ring_audio mode=audio status=Started"); }));
  EXPECT_TRUE(ringing(*app));
  *pool_free = true;
}

// A stop of the link (sign-in completion, organisation switch) while the worker is still
// answering takes the frame back whole: no ring, no window, as for a frame read after it.
TEST_F(CallWindow, ALinkStoppedWhileTheRingIsAnsweredLeavesNoRing) {
  auto app = start();
  const auto release = hold_ring_worker(*app);
  const auto id = service_.ring(user_.user_id, {"", "channel-1", "Grace", "audio"}, false);
  receive_frame(app->app(), ringing_frame(id, "channel-1", "Grace", "audio"));
  ASSERT_NE(call_window(*app), nullptr);
  app->app().state<realtime::RealtimeClient>()->stop();
  *release = true;
  EXPECT_TRUE(eventually([&] { return app->has_event("realtime.frame_discarded reason=stale_generation"); }));
  EXPECT_TRUE(eventually([&] { return !ringing(*app) && call_window(*app) == nullptr; }));
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), std::nullopt);
  // The ring did start and was stopped, not merely never asked for.
  EXPECT_TRUE(app->has_event("call.ring_audio mode=audio status=Started"));
}

// Answer silences the ring while the service is still deciding; a failed answer brings the
// ring back with the window, for another try.
TEST_F(CallWindow, AnswerSilencesTheRingAtOnceAndAFailureBringsItBack) {
  auto app = start();
  const auto id = ring(*app);
  ASSERT_TRUE(ringing(*app));
  auto gate = std::make_shared<devservice::Hold>();
  auto held = devservice::ScriptedAnswer::error(500, "oops", "Broken.");
  held.hold = gate;
  service_.script("POST", "/api/v1/calls/" + encoded(id) + "/accept", held);
  std::optional<platform::CommandAnswer> answer;
  std::thread answering([&] { answer = accept(*app, id); });
  EXPECT_TRUE(gate->wait_arrived(1, 5s));
  EXPECT_TRUE(eventually([&] { return !ringing(*app); }));
  gate->release();
  answering.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, calls::kAcceptFailed);
  EXPECT_TRUE(eventually([&] { return ringing(*app); }));
  ASSERT_NE(call_window(*app), nullptr);
  EXPECT_TRUE(call_window(*app)->is_visible());
}

// However the call ends for this desktop, its "… is calling" notification leaves the
// desktop with it: a click on it later would open a call that is over.
TEST_F(CallWindow, ACallThatIsOverTakesItsNotificationOffTheDesktop) {
  auto app = start();
  struct Case {
    const char* how;
    std::function<void(AppUnderTest&, const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"answered", [](AppUnderTest& a, const std::string& id) { EXPECT_TRUE(accept(a, id)->ok); }},
      {"declined", [](AppUnderTest& a, const std::string& id) { EXPECT_TRUE(decline(a, id)->ok); }},
      {"ended elsewhere", [](AppUnderTest& a, const std::string& id) { receive_call_over(a.app(), id); }},
      {"missed",
       [](AppUnderTest& a, const std::string& id) {
         receive_frame(a.app(), call_frame("call.missed", support::json::OrderedJson{{"callId", id}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const auto id = ring(*app);
    const std::string key = "call.ringing:" + id;
    EXPECT_TRUE(eventually([&] {
      const auto posted = app->display->posted();
      return std::ranges::any_of(posted, [&](const platform::SystemNotification& n) { return n.key == key; });
    }));
    c.end(*app, id);
    EXPECT_TRUE(eventually([&] { return std::ranges::count(app->display->withdrawn(), key) >= 1; }));
  }
}

// The ring's cap belongs to one ringing: a call rung, ended by its caller and rung again
// (here 0.6 of the cap after its first ring, as 30 s of 50) keeps its window, its ring and
// its notification for a whole cap from the second ring; the first ring's timer ends nothing.
TEST_F(CallWindow, ACallRungAgainKeepsItsWindowForAWholeCapFromTheNewRing) {
  constexpr auto kCap = 3'000ms;
  auto app = start(true, [&](shell::ShellOptions& options) {
    options.make_ring_player = [cap = kCap] {
      notifications::RingSettings ring;
      ring.platform = std::make_shared<notifications::RecordingRenderer>();
      ring.ring_cap = cap;
      return std::make_shared<notifications::RingPlayer>(std::move(ring));
    };
  });
  const auto first = std::chrono::steady_clock::now();
  const auto id = ring(*app);
  receive_call_over(app->app(), id);
  EXPECT_TRUE(eventually([&] { return call_window(*app) == nullptr; }));
  std::this_thread::sleep_until(first + kCap * 3 / 5);
  ring_again(*app, id);
  const auto again = std::chrono::steady_clock::now();
  // The first ring's cap has passed; the second's surely not, unless the test stalled.
  std::this_thread::sleep_until(first + kCap + 600ms);
  const auto window = call_window(*app);
  const bool missed = app->has_event("call.window_missed");
  if (std::chrono::steady_clock::now() - again < kCap - 300ms) {
    EXPECT_TRUE(window && window->is_visible()) << "the first ring's cap closed the second's window";
    EXPECT_FALSE(missed);
    EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), id);
  }
  EXPECT_TRUE(eventually([&] { return call_window(*app) == nullptr; }, kCap + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - again, kCap - 100ms);
  EXPECT_EQ(app->count_event("call.window_missed"), 1U);
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), std::nullopt);
}

// A sign-in completed while calls ring (again, or into another organisation) stops the link
// that stood behind them: the ring stops, the window closes and the notifications go.
TEST_F(CallWindow, ACompletedSignInEndsTheCallsRingingHere) {
  auto app = start();
  const auto first = ring(*app, "channel-1");
  const auto second = ring(*app, "channel-2");
  ASSERT_TRUE(ringing(*app));
  const std::vector<std::string> keys = {"call.ringing:" + first, "call.ringing:" + second};
  EXPECT_TRUE(eventually([&] {
    const auto posted = app->display->posted();
    return std::ranges::all_of(keys, [&](const std::string& key) {
      return std::ranges::any_of(posted, [&](const platform::SystemNotification& n) { return n.key == key; });
    });
  }));
  auto url = app->auth()->begin_login_for_path(std::nullopt);
  ASSERT_TRUE(url);
  const auto grant = service_.approve_authorize_url(user_.user_id, *url);
  ASSERT_TRUE(grant);
  app->backend().second_launch(
      {"brisel-work-desktop",
       "brisel-work://auth/callback?grant=" + *grant + "&state=" + app->auth()->pending_login()->state},
      "/");
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(app->events(), [](const std::string& e) { return e.starts_with("auth.callback_completed"); });
  }))
      << ::testing::PrintToString(app->events());
  EXPECT_TRUE(eventually([&] { return !ringing(*app) && call_window(*app) == nullptr; }));
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), std::nullopt);
  for (const auto& key : keys)
    EXPECT_TRUE(eventually([&] { return std::ranges::count(app->display->withdrawn(), key) >= 1; })) << key;
}

// Once the start-up has done with the signed-out session, nothing ends a ring by itself: the
// state reconcile has applied it (its ring stop comes before its reauth record), no further
// reconcile is owed, and the realtime link has ended. The link either found the session
// signed out itself, ending every ring before its run ended, or the reconcile stopped it
// first, after which its generation may end nothing. Both steps run on the task thread: a
// task posted there and waited for lets a step caught half way (a fetch finished, its
// re-run not yet asked) finish before the condition is read again.
bool signed_out_start_up_settled(const AppUnderTest& app) {
  const auto quiet = [&] {
    auto link = app.app().state<realtime::RealtimeClient>();
    auto coordinator = app.app().state<state::StateCoordinator>();
    if (!link || !coordinator) return false;
    const auto fetch = coordinator->snapshot();
    return app.has_event("realtime.start_requested") && !link->running() &&
           app.has_event("auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out") &&
           fetch.phase == state::FetchPhase::Idle && !fetch.trailing;
  };
  if (!quiet()) return false;
  std::promise<void> passed;
  auto done = passed.get_future();
  boost::asio::post(app.app().executor(), [&passed] { passed.set_value(); });
  if (done.wait_for(5s) != std::future_status::ready) return false;
  return quiet();
}

std::size_t ringtones_started(const AppUnderTest& app) {
  const auto requests = app.sounds->requests();
  return static_cast<std::size_t>(std::ranges::count_if(requests, [](const auto& r) {
    return r.sound == BuiltInSound::Ringtone && r.started;
  }));
}

TEST_F(CallWindow, SignedOutAsksTheUserToSignIn) {
  auto app = start(false);
  // A ring that started earlier would be ended by the start-up's signed-out steps.
  ASSERT_TRUE(eventually([&] { return signed_out_start_up_settled(*app); })) << [&] {
    std::string all;
    for (const auto& e : app->events()) all += e + "\n";
    return all;
  }();
  const auto id = ring(*app);
  // The ring starts on its own thread.
  ASSERT_TRUE(eventually([&] { return ringing(*app); }));
  const auto accepted = accept(*app, id);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->error, calls::kAcceptSignedOut);
  // The answer silenced the ring at once and its failure brought it back: both reach the
  // ring's thread after the answer, and the ring is quiet in between. The second start is
  // the ring back.
  EXPECT_TRUE(eventually([&] { return ringtones_started(*app) == 2; }));
  const auto declined = decline(*app, id);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->error, calls::kDeclineSignedOut);
  // A stop would reach the ring's thread a moment later: the ring must go on past it.
  EXPECT_FALSE(eventually([&] { return !ringing(*app); }, 300ms)) << [&] {
    std::string all;
    for (const auto& e : app->events()) all += e + "\n";
    return all;
  }();
  EXPECT_NE(call_window(*app), nullptr);
  EXPECT_EQ(ringtones_started(*app), 2U);
  EXPECT_EQ(service_.call_state(id), devservice::CallState::Ringing);
}

TEST_F(CallWindow, ArgumentsAndCallersAreChecked) {
  auto app = start();
  const auto id = ring(*app);
  // Only the call requests: the realtime link talks to the service meanwhile.
  const auto call_requests = [&] {
    const auto all = service_.requests();
    return std::ranges::count_if(all, [](const auto& r) { return r.path.starts_with("/api/v1/calls/"); });
  };
  const auto requests_before = call_requests();
  struct Case {
    std::string window;
    std::string command;
    Json args;
    std::optional<std::string_view> error;  // none: any argument error
  };
  const std::vector<Case> cases = {
      {"incoming-call", "accept_incoming_call", {{"callId", id}}, std::nullopt},
      {"incoming-call", "accept_incoming_call", {{"callId", 7}, {"channelId", "c"}}, std::nullopt},
      {"incoming-call", "accept_incoming_call", {{"callId", id}, {"channelId", nullptr}}, std::nullopt},
      {"incoming-call", "decline_incoming_call", Json::object(), std::nullopt},
      {"main", "accept_incoming_call", {{"callId", id}, {"channelId", "c"}}, platform::kCommandNotAllowed},
      {"main", "decline_incoming_call", {{"callId", id}}, platform::kCommandNotAllowed},
      {"incoming-call", "Accept_incoming_call", {{"callId", id}, {"channelId", "c"}}, platform::kCommandNotAllowed},
      {"incoming-call", "desktop_report_attention", Json::object(), platform::kCommandNotAllowed},
  };
  for (const auto& c : cases) {
    const auto answer = app->backend().invoke(c.window, c.command, c.args);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_FALSE(answer->ok) << c.command << " " << c.args.dump();
    if (c.error) {
      EXPECT_EQ(answer->error, *c.error) << c.command << " " << c.args.dump();
    }
  }
  EXPECT_EQ(call_requests(), requests_before);
  EXPECT_TRUE(ringing(*app));
}

TEST_F(CallWindow, AnotherCallsAnswerLeavesTheRingingCallAlone) {
  auto app = start();
  const auto first = ring(*app);
  const auto second = ring(*app, "channel-2");
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), second);
  // The first call is answered elsewhere (a stale window of it, say): the second rings on.
  const auto answer = accept(*app, first);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->error;
  EXPECT_TRUE(ringing(*app));
  EXPECT_NE(call_window(*app), nullptr);
  EXPECT_EQ(app->app().state<calls::CallOverlayManager>()->active_call(), second);
}

TEST_F(CallWindow, ExitStopsTheRingAndClosesTheWindow) {
  auto app = start();
  (void)ring(*app);
  app->backend().run_event(platform::RunEvent{platform::ExitRequested{0}});
  EXPECT_TRUE(eventually([&] { return !ringing(*app); }));
  EXPECT_EQ(call_window(*app), nullptr);
  // The exit was only delivered: end the loop as the framework would after it.
  app->backend().quit(0);
}

TEST_F(CallWindow, SignOutFromTheMenuStopsTheRingAndClosesTheWindow) {
  auto app = start();
  ASSERT_TRUE(eventually([&] {
    const auto item = app->tray->entry("session_action");
    return item && item->text == "Sign Out";
  }));
  (void)ring(*app);
  ASSERT_TRUE(app->tray->click("session_action"));
  EXPECT_TRUE(eventually([&] { return !ringing(*app); }));
  EXPECT_EQ(call_window(*app), nullptr);
}

TEST_F(CallWindow, ASignedOutStateStopsTheRing) {
  auto app = start();
  (void)ring(*app);
  service_.revoke_refresh_token(keychain_->peek(kRefreshKey).value_or(""));
  service_.expire_access_tokens();
  shell::reconcile::reconcile_desktop_state(app->app(), state::ReconcileTrigger::Manual);
  EXPECT_TRUE(eventually([&] { return !ringing(*app); }));
}

TEST_F(CallWindow, AnAttentionRequestLastsUntilTheMainWindowIsFocused) {
  auto app = start();
  auto main = app->backend().window("main");
  dock::request_attention_for_important_message(app->app());
  app->backend().sync();
  EXPECT_TRUE(main->urgent());
  EXPECT_TRUE(app->has_event("dock.attention_requested"));
  app->backend().run_event(platform::FocusChanged{"incoming-call", true});
  EXPECT_TRUE(main->urgent());
  app->backend().run_event(platform::FocusChanged{"main", true});
  EXPECT_FALSE(main->urgent());
  // Within the cooldown a second important message asks nothing.
  dock::request_attention_for_important_message(app->app());
  app->backend().sync();
  EXPECT_FALSE(main->urgent());
  EXPECT_TRUE(app->has_event("dock.attention_skipped reason=cooldown"));
}

TEST_F(CallWindow, TheBadgeFollowsTheImportantCount) {
  auto app = start();
  auto seed = service_.desktop_state(user_.user_id);
  seed.important_total = 7;
  service_.set_desktop_state(user_.user_id, seed);
  shell::reconcile::reconcile_desktop_state(app->app(), state::ReconcileTrigger::Manual);
  ASSERT_TRUE(eventually([&] { return app->backend().badge() == std::optional<std::int64_t>(7); }));
  EXPECT_TRUE(eventually([&] { return app->has_event("dock.badge_updated count=7"); }));
}

}  // namespace
}  // namespace brisel::test

// The call window's manager on the headless backend: which window operations follow show
// and close, in which order, also when a close and a show for the next call race.
#include "calls/overlay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <barrier>
#include <thread>

#include "calls/page.hpp"
#include "platform/headless/headless_backend.hpp"

namespace brisel::calls {
namespace {

using platform::PageLoadPhase;
using platform::headless::HeadlessRunner;
using platform::headless::HeadlessWindow;

wire::CallRingingPayload call(std::string id, std::string caller = "Ada") {
  wire::CallRingingPayload payload;
  payload.call_id = std::move(id);
  payload.channel_id = "channel-1";
  payload.caller = wire::CallRingingCaller{std::move(caller)};
  return payload;
}

struct Fixture {
  std::shared_ptr<CallOverlayManager> overlay = std::make_shared<CallOverlayManager>();
  std::unique_ptr<HeadlessRunner> runner;

  Fixture() {
    platform::AppBuilder builder;
    builder.data_dir(std::filesystem::temp_directory_path() / "brisel-calls-test")
        .on_page_load([overlay = overlay](const platform::AppHandle& app, const platform::PageLoad& load) {
          overlay->on_page_load(app, load);
        })
        .setup([overlay = overlay](const platform::AppHandle& app) -> std::expected<void, std::string> {
          app.manage(overlay);
          platform::WindowSpec main;
          main.label = "main";
          main.url = "http://127.0.0.1:9/";
          if (!app.build_window(main)) return std::unexpected(std::string("no main window"));
          return {};
        });
    runner = std::make_unique<HeadlessRunner>(std::move(builder));
  }

  platform::AppHandle app() const { return runner->app(); }
  platform::headless::HeadlessBackend& backend() const { return runner->backend(); }
  std::shared_ptr<HeadlessWindow> window() const {
    backend().sync();
    return backend().window("incoming-call");
  }
  // The written page has loaded.
  void loaded() const { backend().page_load("incoming-call", PageLoadPhase::Finished, "about:blank"); }
};

// Shown without the keyboard (the user may be typing elsewhere), brought back when it was
// minimised.
const std::vector<std::string> kShow = {"withhold_keyboard", "center", "unminimize", "show"};

TEST(CallOverlay, ActiveCallAndShouldClose) {
  CallOverlayManager overlay;
  EXPECT_FALSE(overlay.should_close(std::nullopt));  // nothing to close
  EXPECT_FALSE(overlay.should_close("a"));
  overlay.set_active("a");
  EXPECT_TRUE(overlay.should_close(std::nullopt));
  EXPECT_TRUE(overlay.should_close("a"));
  EXPECT_FALSE(overlay.should_close("b"));
  EXPECT_FALSE(overlay.should_close("A"));  // exact text
  overlay.set_active(std::nullopt);
  EXPECT_EQ(overlay.active_call(), std::nullopt);
}

TEST(CallOverlay, FirstCallMakesTheWindowHiddenAndShowsItOnceThePageHasLoaded) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1"));
  auto w = f.window();
  ASSERT_NE(w, nullptr);
  const auto& spec = w->spec();
  EXPECT_EQ(spec.title, "Incoming call");
  EXPECT_EQ(spec.width, 420);
  EXPECT_EQ(spec.height, 268);
  EXPECT_EQ(spec.min_width, 420);
  EXPECT_EQ(spec.min_height, 268);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.all_workspaces);
  EXPECT_TRUE(spec.center);
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.focus);
  EXPECT_TRUE(spec.keyboard_after_press);
  EXPECT_EQ(spec.web_process, "calls");  // not the main page's
  EXPECT_EQ(w->url(), "about:blank");
  EXPECT_EQ(w->html(), overlay_html(call("call-1")));
  EXPECT_TRUE(w->written_by_app_now());
  EXPECT_FALSE(w->is_visible());
  EXPECT_TRUE(w->operations().empty());
  // The page goes nowhere, not even to a page of the service.
  EXPECT_EQ(f.backend().navigate("incoming-call", "http://127.0.0.1:9/"), std::optional<bool>(false));
  EXPECT_EQ(f.backend().navigate("incoming-call", "about:blank"), std::optional<bool>(true));
}

TEST(CallOverlay, ShowAfterLoadCentresAndShowsWithoutTakingTheFocus) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1"));
  ASSERT_NE(f.window(), nullptr);
  f.loaded();
  auto w = f.window();
  EXPECT_EQ(w->operations(), kShow);
  EXPECT_TRUE(w->is_visible());
  EXPECT_FALSE(w->focused());
  // Loads of other windows are not the call window's.
  f.backend().page_load("main", PageLoadPhase::Finished, "http://127.0.0.1:9/");
  EXPECT_EQ(f.window()->operations(), kShow);
}

TEST(CallOverlay, ASecondCallRewritesTheOpenWindow) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1", "Ada"));
  f.loaded();
  f.overlay->show(f.app(), call("call-2", "Bob"));
  auto w = f.window();
  EXPECT_EQ(f.overlay->active_call(), "call-2");
  EXPECT_EQ(w->html(), overlay_html(call("call-2", "Bob")));
  f.loaded();
  std::vector<std::string> expected = kShow;
  expected.emplace_back("load_html");
  expected.insert(expected.end(), kShow.begin(), kShow.end());
  EXPECT_EQ(f.window()->operations(), expected);
}

TEST(CallOverlay, CloseForAnotherCallLeavesTheWindowAndNoneClosesIt) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1"));
  f.loaded();
  f.overlay->close(f.app(), "call-2");
  EXPECT_NE(f.window(), nullptr);
  EXPECT_EQ(f.overlay->active_call(), "call-1");
  auto w = f.window();
  f.overlay->close(f.app(), std::nullopt);
  EXPECT_EQ(f.window(), nullptr);
  EXPECT_TRUE(w->closed());
  EXPECT_EQ(f.overlay->active_call(), std::nullopt);
  // Nothing active: a second close does nothing.
  f.overlay->close(f.app(), std::nullopt);
  EXPECT_EQ(f.window(), nullptr);
}

TEST(CallOverlay, ACloseRightAfterTheShowClosesTheWindowStillLoading) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1"));
  f.overlay->close(f.app(), "call-1");
  EXPECT_EQ(f.window(), nullptr);
  // Its page finishing afterwards shows nothing.
  f.loaded();
  EXPECT_EQ(f.window(), nullptr);
}

TEST(CallOverlay, TheNextCallRightAfterACloseGetsAWindowOfItsOwn) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1", "Ada"));
  f.loaded();
  auto first = f.window();
  // Both reach the main thread before the first window is gone.
  f.overlay->close(f.app(), "call-1");
  f.overlay->show(f.app(), call("call-2", "Bob"));
  auto second = f.window();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(second->html(), overlay_html(call("call-2", "Bob")));
  f.loaded();
  EXPECT_TRUE(f.window()->is_visible());
}

// A close of the ringing call and the show of the next one, from two threads at once: the
// window the next call ends with must be there and show it, whichever went first.
TEST(CallOverlay, CloseAndShowFromTwoThreadsEndWithTheActiveCallsWindow) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  const std::string page_b = overlay_html(call("call-b", "Bob"));
  for (int round = 0; round < 200; ++round) {
    f.overlay->show(f.app(), call("call-a", "Ada"));
    f.loaded();
    std::barrier start(2);
    std::thread closer([&] {
      start.arrive_and_wait();
      f.overlay->close(f.app(), "call-a");
    });
    std::thread shower([&] {
      start.arrive_and_wait();
      f.overlay->show(f.app(), call("call-b", "Bob"));
    });
    closer.join();
    shower.join();
    ASSERT_EQ(f.overlay->active_call(), "call-b") << round;
    auto w = f.window();
    ASSERT_NE(w, nullptr) << "round " << round << ": the ringing call has no window";
    EXPECT_FALSE(w->closed()) << round;
    EXPECT_EQ(w->html(), page_b) << round;
    f.overlay->close(f.app(), std::nullopt);
    ASSERT_EQ(f.window(), nullptr);
  }
}

TEST(CallOverlay, AReloadWritesTheCallRingingNow) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1", "Ada"));
  f.loaded();
  f.overlay->show(f.app(), call("call-2", "Bob"));
  f.loaded();
  // The web process died and the window reloaded its blank document: no longer the written one.
  f.backend().page_load("incoming-call", PageLoadPhase::Started, "about:blank");
  EXPECT_FALSE(f.window()->written_by_app_now());
  const auto before = f.window()->operations().size();
  f.backend().page_load("incoming-call", PageLoadPhase::Finished, "about:blank");
  auto w = f.window();
  ASSERT_EQ(w->operations().size(), before + 1);
  EXPECT_EQ(w->operations().back(), "load_html");
  EXPECT_EQ(w->html(), overlay_html(call("call-2", "Bob")));
  EXPECT_TRUE(w->written_by_app_now());
  f.loaded();
  EXPECT_EQ(f.window()->operations().back(), "show");
}

// Two callers at once: the window shows the newer; when the call it shows ends here, by
// whatever way, the other one comes back to it. A call it does not show ends on its own.
TEST(CallOverlay, WhenTheShownCallEndsTheOtherRingingCallIsShown) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1", "Ada"));
  f.loaded();
  f.overlay->show(f.app(), call("call-2", "Bob"));
  f.loaded();
  auto w = f.window();
  EXPECT_EQ(f.overlay->end(f.app(), "call-2"), "call-1");
  EXPECT_EQ(f.overlay->active_call(), "call-1");
  EXPECT_EQ(f.window(), w);  // the same window, rewritten
  EXPECT_EQ(w->html(), overlay_html(call("call-1", "Ada")));
  f.loaded();
  EXPECT_TRUE(f.window()->is_visible());
  EXPECT_FALSE(f.overlay->knows("call-2"));
  EXPECT_EQ(f.overlay->end(f.app(), "call-1"), std::nullopt);
  EXPECT_EQ(f.window(), nullptr);

  // A call the window does not show ends without touching it.
  f.overlay->show(f.app(), call("call-3", "Cy"));
  f.overlay->show(f.app(), call("call-4", "Di"));
  f.loaded();
  EXPECT_EQ(f.overlay->end(f.app(), "call-3"), std::nullopt);
  EXPECT_EQ(f.overlay->active_call(), "call-4");
  EXPECT_FALSE(f.overlay->knows("call-3"));
  EXPECT_EQ(f.overlay->end(f.app(), "call-4"), std::nullopt);  // nothing left to show
  EXPECT_EQ(f.window(), nullptr);
}

// The user puts the window away: the other caller still ringing gets a window; the
// dismissed call is still known (its notification stays answerable) until it ends, and
// ending everything names both.
TEST(CallOverlay, ADismissalShowsTheOtherRingingCallAndKeepsTheDismissedOneKnown) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  f.overlay->show(f.app(), call("call-1", "Ada"));
  f.loaded();
  f.overlay->show(f.app(), call("call-2", "Bob"));
  f.loaded();
  auto first = f.window();
  Dismissal dismissal;
  // The desktop takes the window away right after asking.
  f.backend().post_main([&] {
    dismissal = f.overlay->dismiss(f.app());
    first->close();
  });
  f.backend().sync();
  EXPECT_EQ(dismissal.dismissed, "call-2");
  EXPECT_EQ(dismissal.next, "call-1");
  EXPECT_EQ(f.overlay->active_call(), "call-1");
  EXPECT_TRUE(f.overlay->knows("call-2"));
  auto second = f.window();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->html(), overlay_html(call("call-1", "Ada")));

  // Dismissed too: nothing is left to show, both stay known until they end.
  f.loaded();
  f.backend().post_main([&] { dismissal = f.overlay->dismiss(f.app()); });
  f.backend().sync();
  EXPECT_EQ(dismissal.dismissed, "call-1");
  EXPECT_EQ(dismissal.next, std::nullopt);
  EXPECT_EQ(f.overlay->active_call(), std::nullopt);
  auto known = f.overlay->end_all(f.app());
  std::ranges::sort(known);
  EXPECT_EQ(known, (std::vector<std::string>{"call-1", "call-2"}));
  EXPECT_FALSE(f.overlay->knows("call-1"));
}

// Three callers: whichever way the shown one ends, the window passes to the latest other
// call still ringing, not to the oldest.
TEST(CallOverlay, WithThreeCallsTheWindowPassesToTheLatestOther) {
  for (const bool dismissed : {false, true}) {
    SCOPED_TRACE(dismissed ? "dismissed" : "ended");
    Fixture f;
    ASSERT_TRUE(f.runner->started());
    for (const auto& [id, caller] : {std::pair{"call-1", "Ada"}, std::pair{"call-2", "Bob"}, std::pair{"call-3", "Cy"}}) {
      f.overlay->show(f.app(), call(id, caller));
      f.loaded();
    }
    if (dismissed) {
      Dismissal dismissal;
      f.backend().post_main([&] { dismissal = f.overlay->dismiss(f.app()); });
      f.backend().sync();
      EXPECT_EQ(dismissal.next, "call-2");
    } else {
      EXPECT_EQ(f.overlay->end(f.app(), "call-3"), "call-2");
    }
    EXPECT_EQ(f.overlay->active_call(), "call-2");
    ASSERT_NE(f.window(), nullptr);
    EXPECT_EQ(f.window()->html(), overlay_html(call("call-2", "Bob")));
    f.loaded();
    EXPECT_EQ(f.overlay->end(f.app(), "call-2"), "call-1");
  }
}

// Every ringing of a call is one of its own: what belongs to an earlier ringing (its cap,
// a late answer of its ring) cannot end the call rung again since, and ends its own.
TEST(CallOverlay, AnEarlierRingingOfACallCannotEndALaterOne) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  const auto first = f.overlay->show(f.app(), call("call-1", "Ada"));
  f.loaded();
  EXPECT_TRUE(f.overlay->rings("call-1", first));
  EXPECT_EQ(f.overlay->end(f.app(), "call-1"), std::nullopt);  // the caller hung up
  EXPECT_FALSE(f.overlay->rings("call-1", first));
  EXPECT_FALSE(f.overlay->end_ringing(f.app(), "call-1", first).ended);

  const auto second = f.overlay->show(f.app(), call("call-1", "Ada"));
  EXPECT_NE(second, first);
  f.loaded();
  EXPECT_FALSE(f.overlay->rings("call-1", first));
  EXPECT_FALSE(f.overlay->end_ringing(f.app(), "call-1", first).ended);
  EXPECT_EQ(f.overlay->active_call(), "call-1");
  ASSERT_NE(f.window(), nullptr);
  // Rung again while it still rings: again a ringing of its own.
  const auto third = f.overlay->show(f.app(), call("call-1", "Ada"));
  f.loaded();
  EXPECT_FALSE(f.overlay->end_ringing(f.app(), "call-1", second).ended);
  EXPECT_TRUE(f.overlay->rings("call-1", third));
  ASSERT_NE(f.window(), nullptr);
  // Another call's ringing number names nothing of this call.
  const auto other = f.overlay->show(f.app(), call("call-2", "Bob"));
  f.loaded();
  EXPECT_FALSE(f.overlay->end_ringing(f.app(), "call-1", other).ended);

  const auto ended = f.overlay->end_ringing(f.app(), "call-2", other);
  EXPECT_TRUE(ended.ended);
  EXPECT_EQ(ended.next, "call-1");
  f.loaded();
  EXPECT_TRUE(f.overlay->end_ringing(f.app(), "call-1", third).ended);
  EXPECT_EQ(f.window(), nullptr);
  EXPECT_FALSE(f.overlay->knows("call-1"));
}

TEST(CallOverlay, WithoutTheManagerShownNothingHappens) {
  // A manager not held by the application: its window work has nowhere to go.
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  platform::AppHandle none;
  f.overlay->show(none, call("call-1"));
  EXPECT_EQ(f.window(), nullptr);
  EXPECT_EQ(f.overlay->active_call(), "call-1");
  f.overlay->close(none, std::nullopt);
  EXPECT_EQ(f.overlay->active_call(), std::nullopt);
}

}  // namespace
}  // namespace brisel::calls

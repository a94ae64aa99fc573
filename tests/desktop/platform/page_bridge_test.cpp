// The page side of the GTK backend against pages served on loopback: the desktop flag,
// the navigate event, the command channel and what iframes can and cannot reach.
#include <gtest/gtest.h>

#include "bridge/webview_events.hpp"
#include "gtk_harness.hpp"
#include "loopback_server.hpp"
#include "shell/navigation_hooks.hpp"

namespace brisel::test {
namespace {

using support::json::Json;

// Loads pages from loopback servers into the GTK window and checks what their scripts see of the
// desktop flag, the command channel and the navigate event. The top page answers through report(),
// which ends up in the Recorder the tests poll. The embedded frame is not meant to have that
// channel, so it answers with image requests whose query the second server records. Each test sets
// up its pages first, then runs the app and waits for a report or beacon before it compares
// values.
std::string frame_page() {
  // The four attempts to send a command carry the values 1 to 4 under one key, so a leak tells
  // which way it came: the parent's object, an event on the parent's document, a message to the
  // top window, or an event on the frame's own document. Attempts that can throw sit in their own
  // try, so the script still gets to its closing "done" beacon.
  return R"(<!doctype html><meta charset="utf-8"><script>
function beacon(k, v) { var i = new Image(); i.src = '/log?' + encodeURIComponent(k) + '=' + encodeURIComponent(String(v)); }
beacon('flag', typeof window.__BRISEL_DESKTOP__);
beacon('native', typeof window.__briselNative);
var h = window.webkit && window.webkit.messageHandlers;
beacon('handler', typeof (h && h.brisel));
try { parent.__briselNative.invoke('report', {key: 'fromFrame', value: 1}); beacon('parentNative', 'reached'); }
catch (e) { beacon('parentNative', e.name); }
try {
  parent.document.dispatchEvent(new CustomEvent('brisel-native-call',
    {detail: JSON.stringify({id: 99, cmd: 'report', args: {key: 'fromFrame', value: 2}})}));
  beacon('parentEvent', 'dispatched');
} catch (e) { beacon('parentEvent', e.name); }
try { window.top.postMessage(JSON.stringify({id: 98, cmd: 'report', args: {key: 'fromFrame', value: 3}}), '*'); } catch (e) {}
document.dispatchEvent(new CustomEvent('brisel-native-call',
  {detail: JSON.stringify({id: 97, cmd: 'report', args: {key: 'fromFrame', value: 4}})}));
beacon('done', 1);
</script><p>embedded</p>)";
}

std::string flag_page(const std::string& cross_origin) {
  // The first script only collects values, because report() is not defined until kReportScript has
  // run. It takes the flag as text before it tries to replace, delete and change it, so "early"
  // cannot be altered by those attempts. Each attempt has its own try, so one that throws does not
  // keep the next from running. The about:blank frame shares the page's origin and can be read
  // directly; the cross-origin one has to speak for itself.
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><script>
var d = window.__BRISEL_DESKTOP__;
var early = d ? JSON.stringify(d) : 'missing';
try { window.__BRISEL_DESKTOP__ = {platform: 'replaced'}; } catch (e) {}
try { delete window.__BRISEL_DESKTOP__; } catch (e) {}
try { window.__BRISEL_DESKTOP__.platform = 'linux'; } catch (e) {}
var after = JSON.stringify(window.__BRISEL_DESKTOP__);
var frozen = Object.isFrozen(window.__BRISEL_DESKTOP__);
var descriptor = Object.getOwnPropertyDescriptor(window, '__BRISEL_DESKTOP__');
</script>)") +
         kReportScript + R"(</head><body><p>flag page</p>
<iframe id="same" src="about:blank"></iframe>
<iframe id="cross" src=")" +
         cross_origin + R"(/frame"></iframe>
<script>
report('early', early);
report('after', after);
report('frozen', frozen);
report('descriptor', {writable: descriptor.writable, configurable: descriptor.configurable, enumerable: descriptor.enumerable});
report('sameFrame', typeof document.getElementById('same').contentWindow.__BRISEL_DESKTOP__);
</script></body></html>)";
}

// Covers the flag in three places: the top page, a same-origin blank frame and a frame from
// another origin.
TEST(PageBridge, FlagExistsBeforeThePageScriptsIsReadOnlyAndStaysOutOfFrames) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  // The same address with another port is another origin, which is what makes the embedded frame a
  // foreign one.
  LoopbackServer other;
  web.page("/flag", flag_page(other.origin()));
  other.page("/frame", frame_page());
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "flag"), recorder, web.origin() + "/flag", web.origin());

  run_gtk_app(std::move(builder), recording_options(recorder, "flag"), [&](const platform::AppHandle&) {
    // The page sends "sameFrame" last, so the test waits for it before it reads the others.
    ASSERT_TRUE(wait_for([&] { return recorder->value("sameFrame").has_value(); }));
    // Compared as text, not as an object: the page sends the result of JSON.stringify, so the
    // order of the keys counts too.
    const std::string expected = R"({"platform":"macos","appVersion":"0.1.6","nativeNotifications":true})";
    EXPECT_EQ(recorder->value("early"), Json(expected));
    EXPECT_EQ(recorder->value("after"), Json(expected));
    EXPECT_EQ(recorder->value("frozen"), Json(true));
    // Not writable and not configurable is what defeats the replacement and the delete; the frozen
    // check above covers the change to a property inside.
    EXPECT_EQ(recorder->value("descriptor"), (Json{{"writable", false}, {"configurable", false}, {"enumerable", true}}));
    EXPECT_EQ(recorder->value("sameFrame"), Json("undefined"));
    // The frame loads from the other server in its own time, so the page's reports say nothing
    // about whether it has finished.
    ASSERT_TRUE(wait_for([&] { return !other.targets("/log?done").empty(); }));
    // Comparing the whole list also checks that the frame sent this beacon exactly once.
    EXPECT_EQ(other.targets("/log?flag"), std::vector<std::string>{"/log?flag=undefined"});
    // Every report came from the top frame of "main", with its own URL.
    for (const auto& r : recorder->all()) {
      EXPECT_EQ(r.window, "main");
      // A command from the embedded frame would come from the other server's origin, not from this
      // address.
      EXPECT_EQ(r.url, web.origin() + "/flag");
    }
  });
}

// Uses the same two pages, but looks at the ways from the frame to the command handler.
TEST(PageBridge, AnIframeCannotReachTheCommandChannel) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  LoopbackServer other;
  web.page("/flag", flag_page(other.origin()));
  other.page("/frame", frame_page());
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "iframe"), recorder, web.origin() + "/flag", web.origin());

  run_gtk_app(std::move(builder), recording_options(recorder, "iframe"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return !other.targets("/log?done").empty(); }));
    EXPECT_EQ(other.targets("/log?native"), std::vector<std::string>{"/log?native=undefined"});
    EXPECT_EQ(other.targets("/log?handler"), std::vector<std::string>{"/log?handler=undefined"});
    // The error name matters: SecurityError means the browser refused access to the parent, while
    // a merely absent object would give a TypeError.
    EXPECT_EQ(other.targets("/log?parentNative"), std::vector<std::string>{"/log?parentNative=SecurityError"});
    EXPECT_EQ(other.targets("/log?parentEvent"), std::vector<std::string>{"/log?parentEvent=SecurityError"});
    // A round trip through the top frame: whatever the frame sent has arrived by now.
    app.window("main")->evaluate_script("report('sync', 1);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("sync").has_value(); }));
    // The only check on the last two attempts: posting a message to the top window is allowed
    // across origins, and an event on the frame's own document throws nothing, so neither has an
    // outcome to beacon.
    EXPECT_FALSE(recorder->value("fromFrame").has_value()) << "a frame reached the handler";
  });
}

TEST(PageBridge, RefusedCommandsRejectThePromiseWithTheFrameworkText) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  // Both outcomes of each promise report under the same key, so a command that wrongly succeeds
  // fails the comparison with "resolved" instead of running into the timeout.
  web.page("/cmd", std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(<script>
window.__briselNative.invoke('accept_incoming_call', {callId: 'c', channelId: 'h'})
  .then(function (v) { report('accept', 'resolved'); }, function (e) { report('accept', e); });
window.__briselNative.invoke('no_such_command', {})
  .then(function (v) { report('unknown', 'resolved'); }, function (e) { report('unknown', e); });
</script>)");
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "refused"), recorder, web.origin() + "/cmd", web.origin());
  run_gtk_app(std::move(builder), recording_options(recorder, "refused"), [&](const platform::AppHandle&) {
    // The two promises settle independently, so both answers are awaited.
    ASSERT_TRUE(wait_for([&] { return recorder->value("accept") && recorder->value("unknown"); }));
    EXPECT_EQ(recorder->value("accept"), Json(std::string(platform::kCommandNotAllowed)));
    EXPECT_EQ(recorder->value("unknown"), Json(std::string(platform::kCommandNotAllowed)));
  });
}

std::string navigate_page() {
  // The listener reads sessionStorage while the event is being handled, so "pending" shows what
  // was stored before the dispatch. "cancel" is a global so that the test can switch it from
  // outside. "ready" is sent after the listener is in place; a navigation started earlier could
  // miss it.
  return std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(<script>
var cancel = true;
window.addEventListener('brisel:desktop-navigate', function (e) {
  report('navigate', {path: e.detail.path, notification: e.detail.notification,
                      pending: window.sessionStorage.getItem('pendingNotifNav'), cancelable: e.cancelable});
  if (cancel) e.preventDefault();
});
report('ready', location.href);
</script>)";
}

TEST(PageBridge, NavigateEventCarriesTheTargetUnchangedAndCanBeCancelled) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  web.page("/nav", navigate_page());
  // Answers any path other than /nav, so wherever the page goes it reports its path and query.
  web.fallback(std::string("<!doctype html><meta charset=utf-8>") + kReportScript +
               "<script>report('landed', location.pathname + location.search);</script>");
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_main_window(recording_builder(recorder, "navigate"), recorder, web.origin() + "/nav", web.origin());

  run_gtk_app(std::move(builder), recording_options(recorder, "navigate"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("ready").has_value(); }));
    // Holds what could break a path pasted into a script: both kinds of quote, a backslash, a line
    // break and a closing script tag.
    const std::string tricky = "/messages/a\"b\\c\nd'e</script>";
    webview_events::navigate_main_window_with_script(app, tricky, webview_events::navigation_script(tricky, false),
                                                     false);
    ASSERT_TRUE(wait_for([&] { return recorder->value("navigate").has_value(); }));
    // "pending" is null because a plain navigation stores nothing, and getItem gives null for a
    // key that is not set.
    EXPECT_EQ(recorder->value("navigate"),
              (Json{{"path", tricky}, {"notification", false}, {"pending", nullptr}, {"cancelable", true}}));

    // A notification navigation stores the target first, even though it is cancelled.
    webview_events::navigate_main_window_with_script(app, tricky, webview_events::navigation_script(tricky, true),
                                                     false);
    // The first event already left a value under this key, so waiting for any value would pass at
    // once with the old one; the notification flag tells the two apart.
    ASSERT_TRUE(wait_for([&] { return recorder->value("navigate")->value("notification", false); }));
    EXPECT_EQ(recorder->value("navigate"),
              (Json{{"path", tricky}, {"notification", true}, {"pending", tricky}, {"cancelable", true}}));
    app.window("main")->evaluate_script("report('still', location.pathname);");
    ASSERT_TRUE(wait_for([&] { return recorder->value("still").has_value(); }));
    // Both events were cancelled, so the page must not have moved.
    EXPECT_EQ(recorder->value("still"), Json("/nav"));

    // Without a listener that cancels, the page goes to the target.
    app.window("main")->evaluate_script("cancel = false;");
    // "cancel" has to be false before this event is dispatched, or the listener would stop this
    // navigation as well.
    webview_events::navigate_main_window_with_script(app, "/landed?x=1",
                                                     webview_events::navigation_script("/landed?x=1", false), false);
    ASSERT_TRUE(wait_for([&] { return recorder->value("landed").has_value(); }));
    // The query has to survive the trip: the page joins "/landed" and "?x=1" again.
    EXPECT_EQ(recorder->value("landed"), Json("/landed?x=1"));
    EXPECT_EQ(app.window("main")->url(), web.origin() + "/landed?x=1");
  });
}

}  // namespace
}  // namespace brisel::test

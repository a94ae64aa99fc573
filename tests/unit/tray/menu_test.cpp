// The status-bar menu on a headless tray: what is built, what each click does, and how an
// applied desktop state reaches the items.
#include "tray/menu.hpp"

#include <gtest/gtest.h>

#include <future>

#include "bridge/webview_scripts.hpp"
#include "tray/item_actions.hpp"
#include "unit/tray/tray_harness.hpp"

namespace brisel::tray {
namespace {

using platform::MenuEntry;
using platform::MenuEntryKind;
using platform::TrayIconEvent;
using test::TrayHarness;
using test::TrayOptions;
namespace ds = auth::desktop_state;

// One line per entry: "id|text|kind|enabled|checked", a submenu's entries indented below it.
void render(const std::vector<MenuEntry>& entries, std::vector<std::string>& out, const std::string& indent = "") {
  // The array is indexed by the numeric value of MenuEntryKind, so its order must follow the
  // enum's. The separator slot is not read, since separators leave the loop earlier, but it keeps
  // "submenu" at index 3.
  static constexpr std::array<const char*, 4> kKinds = {"text", "check", "separator", "submenu"};
  for (const auto& e : entries) {
    // A separator shows neither its id nor its text, so the expected lists stay the same whatever
    // id it carries.
    if (e.kind == MenuEntryKind::Separator) {
      out.push_back(indent + "---");
      continue;
    }
    std::string line = indent + e.id + "|" + e.text + "|" + kKinds.at(static_cast<std::size_t>(e.kind)) + "|" +
                       (e.enabled ? "on" : "off");
    // The fifth field appears for check entries alone. A checked flag on an entry of another kind
    // would not show in these lines, though comparing whole MenuEntry values still sees it.
    if (e.kind == MenuEntryKind::Check) line += e.checked ? "|checked" : "|unchecked";
    out.push_back(line);
    // Runs for each entry that is not a separator; with no children it adds nothing. A child gets
    // two more spaces than its parent, as in "  open_diagnostics|..." below "advanced|...".
    render(e.children, out, indent + "  ");
  }
}

std::vector<std::string> lines(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  render(entries, out);
  return out;
}

// A state in which each value leaves a visible trace. Block 0 is current, so block 1 is the next
// one: it has no label and starts at hour 11, which the summary shows as "Next: Open at 11:00".
// The active override appears as "(manual)", and the unread total gives "Messages (3)".
auth::DesktopStateReady ready_busy_override() {
  auth::DesktopStateReady r;
  r.status_key = "busy";
  r.server_label = "In a meeting";
  r.override_active = true;
  r.unread_total = 3;
  r.schedule.blocks = {{"busy", "In a meeting", 10}, {"open", std::nullopt, 11}};
  r.schedule.current_block_index = 0;
  return r;
}

// Runs fn on the application's main thread and waits for it.
void on_main(const TrayHarness& h, const std::function<void()>& fn) {
  // The promise is shared with the posted task because this function may return first: on a
  // timeout, or while set_value is still finishing after the future became ready. A promise on
  // this stack frame could then be gone when the task touches it.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  h.app().post_main([fn, done] {
    fn();
    done->set_value();
  });
  // A fatal assertion leaves only this helper, not the test that called it. After a timeout the
  // caller goes on with the failure recorded.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Applies a state as the reconcile would, then syncs the backend, so a test can read the tray's
// entries straight after the call.
void apply(const TrayHarness& h, const auth::AuthScope& scope, const auth::DesktopState& state) {
  apply_state(h.app(), h.auth, scope, state);
  h.runner->backend().sync();
}

TEST(TrayMenu, BuiltWithItsTwentySevenEntriesIconAndHandles) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  const std::vector<std::string> expected = {
      "open|Open Brisel Work|text|on",
      "---",
      // Until the first state: the stored session is still being checked.
      "summary|Checking sign-in...|text|on",
      "---",
      "dashboard|Home|text|on",
      "messages|Messages|text|on",
      "calls|Calls|text|on",
      "inbox|Inbox|text|on",
      "team_today|Team Today|text|on",
      "schedule|My Schedule|text|on",
      "profile|Profile & Preferences|text|on",
      "---",
      "status_header|Set Status|text|off",
      "status_open|Open|check|off|unchecked",
      "status_protected|Protected|check|off|unchecked",
      "status_reachable|Reachable|check|off|unchecked",
      "status_off|Off|check|off|unchecked",
      "status_clear|Clear Override|text|off",
      "---",
      "start_at_login|Start at Login|check|on|unchecked",
      "refresh|Refresh|text|on",
      "update|Check for Updates...|text|on",
      "---",
      "advanced|Advanced|submenu|on",
      "  open_diagnostics|Open Diagnostics Folder|text|on",
      "---",
      "session_action|Sign In|text|off",
      "quit|Quit Brisel Work|text|on",
  };
  // Comparing the rendered lines fixes order, ids, texts and switches at once, and a mismatch
  // prints readable rows.
  EXPECT_EQ(lines(h.tray->entries()), expected);
  // The list above has 28 lines but the menu has 27 entries: the diagnostics item is a child of
  // the "advanced" submenu and is not counted at the top level.
  EXPECT_EQ(h.tray->entries().size(), 27U);
  // Index 19 is the twentieth top-level entry, separators included, so an entry added before it
  // moves this index. The harness has no login-items service by default and shows the item
  // unchecked; the argument true is what checks it here.
  EXPECT_EQ(menu_entries(true).at(19), MenuEntry::check("start_at_login", "Start at Login", true, true));

  EXPECT_TRUE(h.tray->shown());
  EXPECT_EQ(h.tray->tooltip(), "Brisel Work");
  EXPECT_EQ(h.tray->icon_name(), "com.brisellabs.work");
  EXPECT_TRUE(h.tray->menu_on_left_click());

  auto handles = h.app().state<TrayHandles>();
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->summary_item->id(), "summary");
  EXPECT_EQ(handles->status_clear_item->id(), "status_clear");
  EXPECT_EQ(handles->start_at_login_item->id(), "start_at_login");
  // The cell holds the action behind the session item. It starts as Unavailable, in step with the
  // item being disabled until a state is applied.
  EXPECT_EQ(handles->session_action_cell->get(), TraySessionAction::Unavailable);
  EXPECT_EQ(handles->update_action_cell->get().version, std::nullopt);
  EXPECT_TRUE(h.app().state<platform::StatusTray>()) << "the icon lives as long as the application";
  // With a status-bar host present, building the menu records nothing; the tray events in the
  // tests below belong to the cases where something is missing.
  EXPECT_TRUE(h.events().empty());
}

TEST(TrayMenu, ARefusedMenuOrIconStopsTheStart) {
  struct Case {
    const char* name;
    platform::headless::HeadlessTrayOptions tray;
    const char* error;
  };
  // Each case refuses one step of the build. The refusal's message passes from build() through the
  // harness's setup callback, which returns it as the setup error.
  for (const auto& c : std::vector<Case>{{"menu", {.fail_menu = true}, "menu refused"},
                                         {"icon", {.fail_icon = true}, "icon refused"}}) {
    SCOPED_TRACE(c.name);
    TrayOptions options;
    options.tray = c.tray;
    TrayHarness h(options);
    // started() holds even though the setup fails; the failure shows in the exit status 1 from
    // join() and in the backend's setup error.
    ASSERT_TRUE(h.runner->started());
    EXPECT_EQ(h.runner->join(), 1);
    EXPECT_EQ(h.runner->backend().setup_error(), c.error);
  }
}

TEST(TrayMenu, NoStatusBarHostIsRecordedAndTheApplicationRuns) {
  TrayOptions options;
  options.tray = platform::headless::HeadlessTrayOptions{.host_present = false};
  TrayHarness h(options);
  ASSERT_TRUE(h.runner->started());
  EXPECT_EQ(h.events(), std::vector<std::string>{"tray.unavailable reason=no_status_notifier_host"});
  // No exit code means that the application is still running: a missing host is recorded but does
  // not fail the setup as a refused menu or icon does.
  EXPECT_FALSE(h.runner->backend().exit_code().has_value());
  // The menu is there for the host that may come later.
  EXPECT_TRUE(h.tray->click("open"));
  EXPECT_EQ(h.main_ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

// While the backend tries again to register the icon, the diagnostics say why it is
// missing, and when it came.
TEST(TrayMenu, TheIconsMissingRegistrationIsRecordedUntilItComes) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  using Report = platform::TrayRegistration;
  ASSERT_TRUE(h.tray->registration(Report{false, "no_session_bus", 1, std::chrono::milliseconds(1'000)}));
  // The attempt number goes from 1 to 3 to show that the log repeats the number in the report and
  // does not count reports itself. The delay is written in milliseconds.
  ASSERT_TRUE(h.tray->registration(Report{false, "host_did_not_answer", 3, std::chrono::milliseconds(4'000)}));
  // Once registered, the reason and the retry delay are left out of the event, and just the
  // attempt remains.
  ASSERT_TRUE(h.tray->registration(Report{true, {}, 4, {}}));
  EXPECT_EQ(h.events(), (std::vector<std::string>{
                            "tray.registration_missing attempt=1 reason=no_session_bus retryInMs=1000",
                            "tray.registration_missing attempt=3 reason=host_did_not_answer retryInMs=4000",
                            "tray.registered attempt=4",
                        }));
}

TEST(TrayMenu, NoTrayAtAllIsRecordedAndLeavesEveryStateStepAlone) {
  TrayOptions options;
  // Without tray options the harness skips build(), so the test calls it itself below, on the main
  // thread and with a null tray.
  options.tray.reset();
  TrayHarness h(options);
  ASSERT_TRUE(h.runner->started());
  // A null tray is not an error: build() succeeds and records the reason. It leaves no TrayHandles
  // behind, which is the condition the apply at the end runs under.
  on_main(h, [&] { EXPECT_TRUE(build(h.app(), nullptr).has_value()); });
  EXPECT_EQ(h.events(), std::vector<std::string>{"tray.unavailable reason=no_backend"});
  EXPECT_FALSE(h.app().state<TrayHandles>());
  apply(h, h.auth->scope(), ready_busy_override());  // nothing to write into, nothing breaks
}

TEST(TrayMenu, PlacesNavigateTheFocusedMainWindow) {
  struct Case {
    const char* id;
    const char* path;
  };
  // The path is not always the id with a slash in front: "inbox" goes to "/messages/inbox" and
  // "team_today" to "/team/day". Each case has its own harness, so the counts of scripts and
  // events below start at zero.
  for (const auto& c : std::vector<Case>{{"dashboard", "/dashboard"},
                                         {"messages", "/messages"},
                                         {"calls", "/calls"},
                                         {"inbox", "/messages/inbox"},
                                         {"team_today", "/team/day"},
                                         {"schedule", "/schedule"},
                                         {"profile", "/profile"}}) {
    SCOPED_TRACE(c.id);
    TrayHarness h;
    ASSERT_TRUE(h.runner->started());
    ASSERT_TRUE(h.tray->click(c.id));
    // The window is brought forward before the navigation script is evaluated in it.
    EXPECT_EQ(h.main_ops(), (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));
    const auto scripts = h.main_scripts();
    ASSERT_EQ(scripts.size(), 1U);
    const auto& script = scripts[0];
    // The closing quote and semicolon are part of the match. Without them "/messages" would also
    // be found in a script that goes to "/messages/inbox".
    EXPECT_NE(script.find("var path = \"" + std::string(c.path) + "\";"), std::string::npos) << script;
    EXPECT_NE(script.find("var notification = false;"), std::string::npos);
    const auto events = h.events();
    ASSERT_EQ(events.size(), 1U);
    // rfind with position 0 is a prefix test: the event's name is checked, while the target it
    // records is left open.
    EXPECT_EQ(events[0].rfind("webview.navigate target=", 0), 0U);
    EXPECT_TRUE(h.runner->backend().window("main")->focused());
  }
}

TEST(TrayMenu, OpenAndTheSummaryBringTheMainWindowForward) {
  for (const char* id : {"open", "summary"}) {
    SCOPED_TRACE(id);
    TrayHarness h;
    ASSERT_TRUE(h.runner->started());
    // Minimizing first gives the click something to undo. It goes through the backend and does not
    // appear among the window's recorded operations.
    h.runner->backend().minimize("main");
    ASSERT_TRUE(h.tray->click(id));
    EXPECT_EQ(h.main_ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
    EXPECT_TRUE(h.runner->backend().window("main")->focused());
    EXPECT_TRUE(h.events().empty());
  }
}

TEST(TrayMenu, RefreshReloadsThePageAndAsksForAReconcile) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  // The scope is empty before the click, so finding one afterwards proves that the click asked for
  // the fetch.
  ASSERT_FALSE(h.coordinator->snapshot().scope.has_value());
  ASSERT_TRUE(h.tray->click("refresh"));
  // The coordinator granted a fetch for the session's scope.
  EXPECT_TRUE(h.coordinator->snapshot().scope.has_value());
  EXPECT_TRUE(h.wait_idle());
  // The reload comes first; the fetch, finding no session, may then open the sign-in page.
  const auto ops = h.main_ops();
  // A lower bound, because sign-in operations may follow the first four. It must be fatal: the
  // next line takes begin() + 4, which is past the end of a shorter list.
  ASSERT_GE(ops.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 4),
            (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));
  EXPECT_EQ(h.main_scripts().at(0), webview_events::kReloadScript);
}

TEST(TrayMenu, QuitEndsTheApplicationWithStatusZero) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  ASSERT_TRUE(h.tray->click("quit"));
  EXPECT_EQ(h.runner->join(), 0);
  EXPECT_EQ(h.runner->backend().exit_code(), 0);
}

TEST(TrayMenu, TheHeaderAndTheSubmenuTitleDoNothing) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  EXPECT_FALSE(h.tray->click("status_header"));  // disabled
  EXPECT_FALSE(h.tray->click("advanced"));       // opens its submenu, no action
  // click() returns false for these two ids, so the handler is also called directly. An unknown id
  // goes the same way and must be ignored as well.
  on_main(h, [&] {
    handle_menu_event(h.app(), "status_header");
    handle_menu_event(h.app(), "advanced");
    handle_menu_event(h.app(), "no_such_item");
  });
  EXPECT_TRUE(h.main_ops().empty());
  EXPECT_TRUE(h.events().empty());
  EXPECT_FALSE(h.runner->backend().exit_code().has_value());
}

// What each of those items does is in the tests of the menu's actions.
TEST(TrayMenu, OnlyPresenceSessionUpdateLoginAndDiagnosticsItemsReachTheirOneHandler) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  // A false result means that the id is not one of this handler's own. The upper-case and empty
  // ids show that the match is exact.
  for (const char* id : {"open", "dashboard", "refresh", "quit", "status_header", "advanced", "STATUS_OPEN", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(run_item_action(h.app(), id));
  }
  // The item sits inside the "advanced" submenu, yet it is clicked by its plain id like a
  // top-level one.
  EXPECT_TRUE(h.tray->click("open_diagnostics"));
  EXPECT_TRUE(h.main_ops().empty());
  EXPECT_FALSE(h.runner->backend().exit_code().has_value());
}

TEST(TrayMenu, TheUpdateItemRunsTheUpdateFlow) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  // This build's update host is the local service on the build's API port, which this
  // test does not start (another test may): the check ends, whatever it found, with the
  // item enabled again.
  ASSERT_TRUE(h.tray->click("update"));
  EXPECT_TRUE(TrayHarness::eventually([&] {
    const auto events = h.events();
    // Any of the three outcomes ends the wait. Prefixes are compared because fields may follow the
    // event's name.
    for (const char* end : {"updater.check_failed", "updater.current", "updater.available"})
      for (const auto& e : events)
        if (e.starts_with(end)) return true;
    return false;
  }));
  // Waited for separately, since the outcome may be in the log before the item is enabled again.
  // The text depends on the outcome: a found update turns it into "Install Update ...".
  EXPECT_TRUE(TrayHarness::eventually([&] {
    h.runner->backend().sync();
    const auto item = h.tray->entry("update");
    return item->enabled && (item->text == "Check for Updates..." || item->text.starts_with("Install Update "));
  }));
}

TEST(TrayMenu, ALeftButtonReleaseOnTheIconFocusesTheMainWindow) {
  using Kind = TrayIconEvent::Kind;
  using platform::ButtonState;
  using platform::MouseButton;
  struct Case {
    const char* name;
    TrayIconEvent event;
    bool focuses;
  };
  // Each case after the first differs from it in one field: the button, the button state or the
  // kind of event. A failure therefore points to the condition that was not checked.
  const std::vector<Case> cases = {
      {"left up", {Kind::Click, MouseButton::Left, ButtonState::Up}, true},
      {"left down", {Kind::Click, MouseButton::Left, ButtonState::Down}, false},
      {"right up", {Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {"middle up", {Kind::Click, MouseButton::Middle, ButtonState::Up}, false},
      {"double click", {Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {"enter", {Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {"move", {Kind::Move, MouseButton::Left, ButtonState::Up}, false},
      {"leave", {Kind::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayHarness h;
    ASSERT_TRUE(h.runner->started());
    ASSERT_TRUE(h.tray->icon_event(c.event));
    const std::vector<std::string> focus = {"unminimize", "show", "set_focus"};
    EXPECT_EQ(h.main_ops(), c.focuses ? focus : std::vector<std::string>{});
  }
}

TEST(TrayMenu, AnAppliedStateSetsTextsMarksAndSwitches) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  auto handles = h.app().state<TrayHandles>();
  ASSERT_TRUE(handles);

  apply(h, h.auth->scope(), ready_busy_override());
  EXPECT_EQ(h.tray->entry("summary")->text, "In a meeting (manual) - Next: Open at 11:00");
  EXPECT_EQ(h.tray->entry("messages")->text, "Messages (3)");
  EXPECT_EQ(h.tray->entry("session_action")->text, "Sign Out");
  EXPECT_TRUE(h.tray->entry("session_action")->enabled);
  EXPECT_EQ(handles->session_action_cell->get(), TraySessionAction::SignOut);
  for (const char* id : {"status_open", "status_protected", "status_reachable", "status_off", "status_clear"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(h.tray->entry(id)->enabled);
    // The status key "busy" marks the "Protected" item and no other. status_clear is a text item,
    // so its flag stays false.
    EXPECT_EQ(h.tray->entry(id)->checked, std::string_view(id) == "status_protected");
  }

  // Applied on top of the ready state, so it also proves that old values are cleared: the unread
  // count leaves the title, the mark goes and the status items are switched off.
  apply(h, h.auth->scope(), ds::Offline{});
  EXPECT_EQ(h.tray->entry("summary")->text, "Offline - schedule unavailable");
  EXPECT_EQ(h.tray->entry("messages")->text, "Messages");
  for (const char* id : {"status_open", "status_protected", "status_reachable", "status_off", "status_clear"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(h.tray->entry(id)->enabled);
    EXPECT_FALSE(h.tray->entry(id)->checked);
  }

  apply(h, h.auth->scope(), ds::SecureStorageUnavailable{});
  EXPECT_EQ(h.tray->entry("session_action")->text, "Sign In Unavailable");
  EXPECT_FALSE(h.tray->entry("session_action")->enabled);
  // Text, switch and cell must change together; a cell left at SignOut would disagree with what
  // the item shows.
  EXPECT_EQ(handles->session_action_cell->get(), TraySessionAction::Unavailable);

  // The other items keep what they were built with.
  EXPECT_EQ(h.tray->entry("open")->text, "Open Brisel Work");
  EXPECT_EQ(h.tray->entry("status_header")->enabled, false);
  EXPECT_TRUE(h.events().empty());
}

TEST(TrayMenu, AStateOfAnOlderScopeChangesNothing) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  const auto built = h.tray->entries();
  // The scope is copied before it is invalidated, as a fetch would hold it while the session
  // changes under it.
  const auth::AuthScope old = h.auth->scope();
  h.auth->invalidate_scope();
  apply(h, old, ready_busy_override());
  EXPECT_EQ(h.tray->entries(), built);
  // The cell is not part of the entries compared above, so it needs its own check: a late state
  // must not arm the session action either.
  EXPECT_EQ(h.app().state<TrayHandles>()->session_action_cell->get(), TraySessionAction::Unavailable);
}

TEST(TrayMenu, ApplyingTheSameStateTwiceSetsOffNoAction) {
  TrayHarness h;
  ASSERT_TRUE(h.runner->started());
  apply(h, h.auth->scope(), ready_busy_override());
  const auto once = h.tray->entries();
  apply(h, h.auth->scope(), ready_busy_override());
  // Compared with the menu after the first apply, not with the built one, which that apply has
  // already changed. Setting a mark from code must not count as a click, or a status write would
  // follow.
  EXPECT_EQ(h.tray->entries(), once);
  EXPECT_TRUE(h.main_ops().empty());
  EXPECT_TRUE(h.events().empty());
  EXPECT_FALSE(h.coordinator->snapshot().scope.has_value()) << "no status write, no reconcile";
}

TEST(TrayMenu, TheReconcileWritesWhatItFetchedIntoTheMenu) {
  TrayOptions options;
  options.refresh_token = "kept";  // the refresh cannot reach the service: offline
  TrayHarness h(options);
  ASSERT_TRUE(h.runner->started());
  // Starts the whole path from the reconcile request to the menu, where the tests above call
  // apply_state themselves.
  shell::reconcile::reconcile_desktop_state(h.app(), state::ReconcileTrigger::Startup);
  EXPECT_TRUE(TrayHarness::eventually([&] {
    h.runner->backend().sync();
    return h.tray->entry("summary")->text == "Offline - schedule unavailable";
  }));
  // Being offline does not end the session: with a stored refresh token the item still offers to
  // sign out.
  EXPECT_EQ(h.tray->entry("session_action")->text, "Sign Out");
}

}  // namespace
}  // namespace brisel::tray

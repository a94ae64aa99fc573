// The menu's items that act on the session and the operating system, on the headless
// desktop: "Start at Login" against scripted login items, "Open Diagnostics Folder" with
// the headless opener, the session item's sign-in and the cases where an item does nothing.
// The same items against the local service are in the integration suite.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "notifications/plain_notifier.hpp"
#include "platform/headless/headless_login_items.hpp"
#include "support/temp_dir.hpp"
#include "tray/item_actions.hpp"
#include "tray/status_actions.hpp"
#include "tray/system_actions.hpp"
#include "unit/tray/tray_harness.hpp"

namespace brisel::tray {
namespace {

using platform::headless::HeadlessLoginItems;
using test::TrayHarness;
using test::TrayOptions;

using Notice = std::pair<std::string, std::string>;

// A harness whose notifications are kept.
struct Menu {
  std::shared_ptr<notifications::RecordingNotifier> notifier = std::make_shared<notifications::RecordingNotifier>();
  std::unique_ptr<TrayHarness> h;

  explicit Menu(TrayOptions options = {}) {
    options.notifier = notifier;
    h = std::make_unique<TrayHarness>(std::move(options));
  }

  [[nodiscard]] bool click(std::string_view id) const {
    const bool taken = h->tray->click(id);
    h->runner->backend().sync();
    return taken;
  }
  // The menu as a signed-out state leaves it: "Sign In" offered (before any state the
  // stored session is still being checked and nothing is offered).
  void signed_out() const {
    apply_state(h->app(), h->auth, h->auth->scope(), auth::DesktopState{auth::desktop_state::SignedOut{}});
    h->runner->backend().sync();
  }
  [[nodiscard]] bool checked(std::string_view id) const {
    h->runner->backend().sync();
    const auto entry = h->tray->entry(id);
    return entry && entry->checked;
  }
  // Every notification so far, once at least `count` have come (or the wait ran out).
  [[nodiscard]] std::vector<Notice> notices(std::size_t count) const {
    (void)TrayHarness::eventually([&] { return notifier->posted().size() >= count; });
    return notifier->posted();
  }
};

Notice notice(std::string_view title, std::string_view body) {
  return {std::string(title), std::string(body)};
}

using Faults = HeadlessLoginItems::Faults;

Faults unreadable() {
  Faults f;
  f.is_enabled = true;
  return f;
}
Faults refused() {
  Faults f;
  f.enable = true;
  return f;
}
Faults sticking_at(bool enabled) {
  Faults f;
  f.sticks_at = enabled;
  return f;
}

TEST(MenuStartAtLogin, TheMarkShowsWhatIsReadBackAndAFailedSwitchIsTold) {
  struct Case {
    const char* name;
    bool enabled_before;
    Faults faults;
    std::vector<std::string> calls;  // after the two reads of the menu's build
    bool marked_after;
    bool told;
  };
  const std::vector<Case> cases = {
      {"off is switched on", false, {}, {"is_enabled", "enable", "is_enabled"}, true, false},
      {"on is switched off", true, {}, {"is_enabled", "disable", "is_enabled"}, false, false},
      {"an unreadable state is switched on, and still unreadable",
       false,
       unreadable(),
       {"is_enabled", "enable", "is_enabled"},
       false,
       true},
      {"switched on but read back off", false, sticking_at(false), {"is_enabled", "enable", "is_enabled"}, false, true},
      {"switched off but read back on", true, sticking_at(true), {"is_enabled", "disable", "is_enabled"}, true, true},
      {"the switch is refused", false, refused(), {"is_enabled", "enable"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = std::make_shared<HeadlessLoginItems>(c.enabled_before);
    TrayOptions options;
    options.login_items = items;
    Menu menu(options);
    ASSERT_TRUE(menu.h->runner->started());
    EXPECT_EQ(menu.checked(ids::kStartAtLogin), c.enabled_before);
    items->set_faults(c.faults);

    ASSERT_TRUE(menu.click(ids::kStartAtLogin));
    EXPECT_EQ(menu.checked(ids::kStartAtLogin), c.marked_after);
    auto calls = items->calls();
    ASSERT_FALSE(calls.empty());
    calls.erase(calls.begin());  // the read that marked the item when the menu was built
    EXPECT_EQ(calls, c.calls);
    const std::vector<Notice> told = {notice(kStartAtLoginNotUpdatedTitle, kStartAtLoginNotUpdatedBody)};
    EXPECT_EQ(menu.notices(c.told ? 1 : 0), c.told ? told : std::vector<Notice>{});
  }
}

TEST(MenuStartAtLogin, WithoutLoginItemsTheClickOnlyClearsTheMark) {
  Menu menu;
  ASSERT_TRUE(menu.h->runner->started());
  EXPECT_FALSE(menu.checked(ids::kStartAtLogin));
  ASSERT_TRUE(menu.click(ids::kStartAtLogin));
  EXPECT_FALSE(menu.checked(ids::kStartAtLogin));
  EXPECT_TRUE(menu.notices(0).empty());
}

struct FolderCase {
  const char* name;
  std::function<void(const std::filesystem::path& folder)> arrange;
  bool opener_fails = false;
  std::vector<std::string> events;
  bool opened = false;
  std::optional<std::pair<std::string, std::string>> told;  // title, body ("{}" is the folder)
  int exit_status = 0;                                      // how the opener ends once started
};

TEST(MenuDiagnosticsFolder, TheFolderIsCreatedAndOpenedOrTheReasonRecorded) {
  const std::vector<FolderCase> cases = {
      {"missing folder",
       [](const std::filesystem::path&) {},
       false,
       {"diagnostics.open_folder status=started"},
       true,
       std::nullopt},
      {"existing folder",
       [](const std::filesystem::path& f) { std::filesystem::create_directories(f); },
       false,
       {"diagnostics.open_folder status=started"},
       true,
       std::nullopt},
      {"a file of that name",
       [](const std::filesystem::path& f) {
         std::filesystem::create_directories(f.parent_path());
         std::ofstream(f) << "not a folder";
       },
       false,
       {"diagnostics.open_folder_failed reason=create_dir_failed"},
       false,
       std::nullopt},
      {"the opener cannot start",
       [](const std::filesystem::path&) {},
       true,
       {"diagnostics.open_folder_failed reason=launcher_failed"},
       false,
       std::pair<std::string, std::string>{"Diagnostics folder", "Open this folder: {}"}},
      // xdg-open on a desktop with nothing to show a folder with.
      {"the opener starts and exits 3",
       [](const std::filesystem::path&) {},
       false,
       {"diagnostics.open_folder status=started", "diagnostics.open_folder_failed reason=launcher_exit_failed"},
       true,
       std::pair<std::string, std::string>{"Diagnostics folder", "Open this folder: {}"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // A folder name that a shell would split or expand: it must reach the opener whole.
    const auto folder = dir.path() / "logs of $USER" / "a b";
    c.arrange(folder);
    TrayOptions options;
    options.log_path = folder / std::string(DesktopDiagnostics::kFileName);
    Menu menu(options);
    ASSERT_TRUE(menu.h->runner->started());
    menu.h->runner->backend().fail_open(c.opener_fails);
    menu.h->runner->backend().open_exit_status(c.exit_status);

    ASSERT_TRUE(menu.click(ids::kOpenDiagnostics));
    // How the opener ended is heard after the click.
    EXPECT_TRUE(TrayHarness::eventually([&] { return menu.h->events().size() >= c.events.size(); }));
    menu.h->runner->backend().sync();
    EXPECT_EQ(menu.h->events(), c.events);
    EXPECT_EQ(menu.h->runner->backend().opened(),
              c.opened ? std::vector<std::string>{folder.string()} : std::vector<std::string>{});
    if (c.opened) {
      EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    if (c.told) {
      std::string body = c.told->second;
      body.replace(body.find("{}"), 2, folder.string());
      EXPECT_EQ(menu.notices(1), std::vector<Notice>{notice(c.told->first, body)});
    } else {
      EXPECT_TRUE(menu.notices(0).empty());
    }
  }
}

// An opener that does not end (a file manager that hangs): the path is told once its limit
// has passed, a click while it runs starts no other and tells the path at once, and an
// opener that ends after its limit tells nothing more.
TEST(MenuDiagnosticsFolder, AnOpenerThatDoesNotEndIsToldAfterItsLimitAndStartsNoSecond) {
  test::TempDir dir;
  const auto folder = dir.path() / "logs";
  TrayOptions options;
  options.log_path = folder / std::string(DesktopDiagnostics::kFileName);
  Menu menu(options);
  ASSERT_TRUE(menu.h->runner->started());
  menu.h->app().manage(std::make_shared<FolderOpenerTimings>(FolderOpenerTimings{std::chrono::milliseconds(50)}));
  auto& backend = menu.h->runner->backend();
  backend.hold_openers(true);
  backend.open_exit_status(3);
  const auto told = notice(kDiagnosticsFolderTitle, std::string(kOpenThisFolder) + folder.string());

  ASSERT_TRUE(menu.click(ids::kOpenDiagnostics));
  EXPECT_EQ(menu.notices(1), std::vector<Notice>{told});
  EXPECT_EQ(menu.h->events(), (std::vector<std::string>{"diagnostics.open_folder status=started",
                                                        "diagnostics.open_folder_failed reason=launcher_timeout"}));
  ASSERT_TRUE(menu.click(ids::kOpenDiagnostics));
  EXPECT_EQ(menu.notices(2), (std::vector<Notice>{told, told}));
  EXPECT_EQ(menu.h->events().back(), "diagnostics.open_folder_failed reason=launcher_busy");
  EXPECT_EQ(backend.opened().size(), 1U);

  // It ends (failing, after its limit): nothing more is told, and the next click starts one.
  backend.release_openers();
  backend.sync();
  backend.hold_openers(false);
  backend.open_exit_status(0);
  ASSERT_TRUE(menu.click(ids::kOpenDiagnostics));
  EXPECT_EQ(backend.opened().size(), 2U);
  EXPECT_EQ(menu.h->events().back(), "diagnostics.open_folder status=started");
  EXPECT_EQ(menu.notices(2).size(), 2U);

  // One that ends within its limit is not told at all, also when the limit passes later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  backend.sync();
  EXPECT_EQ(menu.notifier->posted().size(), 2U);
}

TEST(MenuDiagnosticsFolder, ALogWithoutAFileHasNoFolderToOpen) {
  Menu menu;
  ASSERT_TRUE(menu.h->runner->started());
  ASSERT_TRUE(menu.click(ids::kOpenDiagnostics));
  EXPECT_EQ(menu.h->events(), std::vector<std::string>{"diagnostics.open_folder_failed reason=path_unavailable"});
  EXPECT_TRUE(menu.h->runner->backend().opened().empty());
  EXPECT_EQ(menu.notices(1), std::vector<Notice>{notice(kDiagnosticsUnavailableTitle, kDiagnosticsUnavailableBody)});
}

TEST(MenuDiagnosticsFolder, WithoutALogNothingHappens) {
  TrayOptions options;
  options.manage_log = false;
  Menu menu(options);
  ASSERT_TRUE(menu.h->runner->started());
  ASSERT_TRUE(menu.click(ids::kOpenDiagnostics));
  EXPECT_TRUE(menu.h->runner->backend().opened().empty());
  EXPECT_TRUE(menu.notices(0).empty());
}

TEST(MenuSessionItem, SignInOpensTheDesktopSignInPageInTheFocusedMainWindow) {
  TrayOptions options;
  options.web_app_url = "http://127.0.0.1:47999";
  Menu menu(options);
  ASSERT_TRUE(menu.h->runner->started());
  menu.signed_out();
  ASSERT_TRUE(menu.click(ids::kSessionAction));

  const auto pending = menu.h->auth->pending_login();
  ASSERT_TRUE(pending);
  EXPECT_EQ(menu.h->main_ops(), (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));
  const auto scripts = menu.h->main_scripts();
  ASSERT_EQ(scripts.size(), 1U);
  EXPECT_NE(scripts[0].find("http://127.0.0.1:47999/desktop/authorize?state=" + pending->state), std::string::npos);
  EXPECT_EQ(menu.h->events(), std::vector<std::string>{"webview.navigate target=desktop_authorize"});
}

TEST(MenuSessionItem, ASignInThatCannotBeMadeOnlyBringsTheWindowForward) {
  TrayOptions options;
  options.random = [](std::span<std::uint8_t>) { return false; };
  Menu menu(options);
  ASSERT_TRUE(menu.h->runner->started());
  menu.signed_out();
  ASSERT_TRUE(menu.click(ids::kSessionAction));
  EXPECT_EQ(menu.h->main_ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_FALSE(menu.h->auth->pending_login());
}

// Clicks that must do nothing at all: no window change, no request, no notification.
TEST(MenuSessionItem, NothingHappensWhenTheActionOrTheSessionOwnerIsMissing) {
  struct Case {
    const char* name;
    bool manage_auth;
    std::optional<TraySessionAction> action;
    std::string_view item;
  };
  const std::vector<Case> cases = {
      {"sign-in unavailable", true, TraySessionAction::Unavailable, ids::kSessionAction},
      {"sign in without a session owner", false, std::nullopt, ids::kSessionAction},
      {"sign out without a session owner", false, TraySessionAction::SignOut, ids::kSessionAction},
      {"a status without a session owner", false, std::nullopt, ids::kStatusProtected},
      {"clearing without a session owner", false, std::nullopt, ids::kStatusClear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayOptions options;
    options.manage_auth = c.manage_auth;
    Menu menu(options);
    ASSERT_TRUE(menu.h->runner->started());
    auto handles = menu.h->app().state<TrayHandles>();
    ASSERT_TRUE(handles);
    if (c.action) handles->session_action_cell->set(*c.action);
    // Status items are disabled until a ready state arrives: the action is run as the menu
    // handler runs it.
    menu.h->app().post_main([app = menu.h->app(), id = c.item] { EXPECT_TRUE(run_item_action(app, id)); });
    menu.h->runner->backend().sync();
    EXPECT_TRUE(menu.h->main_ops().empty());
    EXPECT_TRUE(menu.h->events().empty());
    EXPECT_FALSE(menu.h->auth->pending_login());
    EXPECT_EQ(menu.h->store->remove_calls(), 0);
    EXPECT_TRUE(menu.notices(0).empty());
  }
}

// After a write the writer stopped waiting for has ended, the newest choice is sent again
// only when it had landed and the service holds another status now, and only once per click.
TEST(MenuPresence, ALateWriteLeadsToTheNewestChoiceBeingSentAgainOnlyWhenItWasOverridden) {
  auth::DesktopStateReady reachable;
  reachable.status_key = "reachable";
  reachable.override_active = true;
  auth::DesktopStateReady off = reachable;
  off.status_key = "off";
  const auth::DesktopState offline = auth::desktop_state::Offline{};

  struct Case {
    const char* name;
    bool newest_landed;
    bool newer_waiting;
    auth::DesktopState state;
    bool resent;
  };
  const std::vector<Case> cases = {
      {"landed, then overridden", true, false, reachable, true},
      {"landed and still held", true, false, off, false},
      {"never landed: the person was told so", false, false, reachable, false},
      {"a newer choice goes out anyway", true, true, reachable, false},
      {"the service could not be asked", true, false, offline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusWrites writes;
    ASSERT_TRUE(writes.offer(std::string("reachable")));
    (void)writes.take();
    ASSERT_FALSE(writes.offer(std::string("off")));
    const auto job = writes.take();
    ASSERT_TRUE(job && !job->recheck);
    if (c.newest_landed) writes.landed(job->number);
    if (c.newer_waiting) {
      ASSERT_FALSE(writes.offer(std::string("open")));
    }
    EXPECT_FALSE(writes.late_write_ended());  // the writer still runs
    EXPECT_EQ(writes.resend_if_overridden(c.state), c.resent);
    if (!c.resent) continue;
    const auto again = writes.take();
    ASSERT_TRUE(again && !again->recheck);
    EXPECT_EQ(again->choice, StatusChoice("off"));
    EXPECT_EQ(again->number, job->number);
    // The resent write ends late as well: it asks for nothing further by itself.
    EXPECT_FALSE(writes.late_write_ended());
    const auto recheck = writes.take();
    ASSERT_TRUE(recheck && recheck->recheck);
    EXPECT_FALSE(writes.resend_if_overridden(c.state));
    EXPECT_FALSE(writes.take());
  }
}

TEST(MenuPresence, EachFailedWriteHasItsOwnText) {
  using auth::StatusWriteOutcome;
  EXPECT_EQ(status_write_failure_text(StatusWriteOutcome::Written), std::nullopt);
  EXPECT_EQ(status_write_failure_text(StatusWriteOutcome::NotAllowed),
            "This desktop session isn't allowed to change status.");
  EXPECT_EQ(status_write_failure_text(StatusWriteOutcome::SignedOut), "Sign in to Brisel Work to change your status.");
  EXPECT_EQ(status_write_failure_text(StatusWriteOutcome::Failed),
            "Couldn't reach Brisel Work. Your status was not changed.");
  // A value outside the four reads as "not allowed".
  EXPECT_EQ(status_write_failure_text(static_cast<StatusWriteOutcome>(7)),
            "This desktop session isn't allowed to change status.");
}

}  // namespace
}  // namespace brisel::tray

// The update flow in the application as the product assembles it: the "updater" plugin's
// own updater (only pointed at the local service, its test CA and a test key), the menu
// built by the setup, the product's notifier and its default restart delay. Nothing the
// flow looks up is managed by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "integration/shell/app_harness.hpp"
#include "integration/updater/update_host.hpp"
#include "support/polling.hpp"
#include "platform/headless/headless_tray.hpp"
#include "tray/updates.hpp"
#include "updater/install.hpp"

namespace brisel::test {
namespace {

// The product on the headless backend, its updater pointed at `host` and running as
// `running_version`.
// `more` changes the other options (a test's short timing, a tray that fails).
std::unique_ptr<AppUnderTest> product_at(UpdateHost& host, const devservice::Service& service,
                                         std::string running_version = std::string(kRunningVersion),
                                         const std::function<void(shell::ShellOptions&)>& more = {}) {
  return std::make_unique<AppUnderTest>(
      service, std::make_shared<auth::MemorySecureStore>(), host.root, std::string{},
      [&host, running_version, &more](shell::ShellOptions& options) {
        if (more) more(options);
        options.adjust_updater = [&host, running_version](updater::UpdaterOptions& updater) {
          auto wanted = host.options();
          updater.endpoint = wanted.endpoint;
          updater.public_key = wanted.public_key;
          updater.running_version = running_version;
          updater.target = wanted.target;
          updater.fetch.ca_file = wanted.fetch.ca_file;
        };
      });
}

bool offers_install(const AppUnderTest& app, std::string_view version) {
  const auto entry = app.tray->entry("update");
  return entry && entry->enabled && entry->text == "Install Update " + std::string(version) + "...";
}

struct ProductUnderUpdate {
  UpdateHost host;
  devservice::Service service;
  std::unique_ptr<AppUnderTest> made = product_at(host, service);
  AppUnderTest& app = *made;

  [[nodiscard]] bool told(std::string_view title) const {
    for (const auto& [t, body] : app.notifier->posted())
      if (t == title) return true;
    return false;
  }
  [[nodiscard]] std::string item_text() const {
    const auto entry = app.tray->entry("update");
    return entry ? entry->text : "";
  }
  // The item offers the install: its text and then its enabled flag are set.
  [[nodiscard]] bool offers(std::string_view version) const { return offers_install(app, version); }
};

TEST(ProductUpdate, InstallsWithTheProductsOwnStateAndRestarts) {
  ProductUnderUpdate p;
  p.host.publish_package("0.2.0");
  ASSERT_TRUE(p.app.runner->started());
  ASSERT_TRUE(eventually([&] { return p.app.tray->shown(); }));
  // The flow must find none of the test-only state it would otherwise fall back from.
  ASSERT_EQ(p.app.app().state<tray::UpdateTimings>(), nullptr);

  ASSERT_TRUE(p.app.tray->click("update"));
  ASSERT_TRUE(eventually([&] { return p.offers("0.2.0"); }));
  // The notifier posts from a thread of its own: the notice may follow the item's change.
  EXPECT_TRUE(eventually([&] { return p.told("Brisel Work 0.2.0 is available"); }));

  ASSERT_TRUE(p.app.tray->click("update"));
  ASSERT_TRUE(eventually([&] { return p.told("Update installed"); }));
  EXPECT_TRUE(p.app.has_event("updater.installed"));
  // This test runs from the build tree: the restart goes to the installed program.
  ASSERT_TRUE(eventually([&] { return p.app.has_event("updater.restart_into_current"); }));
  // The restart ends the loop after the product's delay; the item keeps its install text.
  EXPECT_EQ(p.app.runner->join(), 0);
  EXPECT_TRUE(p.app.runner->restart_requested());
  EXPECT_EQ(p.item_text(), "Installing 0.2.0...");
  EXPECT_EQ(current_target(p.host.root), "versions/0.2.0");
  EXPECT_EQ(start_current(p.host.root), "0.2.0");
}

TEST(ProductUpdate, ASecondClickDuringACheckIsRefusedWhereItArrives) {
  ProductUnderUpdate p;
  p.host.publish_package("0.2.0");
  auto gate = std::make_shared<devservice::Hold>();
  p.host.service.script("GET", std::string(kManifestPath), devservice::ScriptedAnswer::held(gate));
  ASSERT_TRUE(p.app.runner->started());
  ASSERT_TRUE(eventually([&] { return p.app.tray->shown(); }));

  ASSERT_TRUE(p.app.tray->click("update"));
  ASSERT_TRUE(gate->wait_arrived(1, std::chrono::seconds(10)));
  EXPECT_FALSE(p.app.tray->click("update"));
  // Signed out: the presence entries are disabled and a click on one writes nothing.
  EXPECT_FALSE(p.app.tray->click("status_open"));
  gate->release();
  ASSERT_TRUE(eventually([&] { return p.offers("0.2.0"); }));
  EXPECT_EQ(p.host.service.requests_to("GET", std::string(kManifestPath)).size(), 1U);
  EXPECT_TRUE(p.service.requests_to("PUT", std::string(api::paths::kRealtimeStatus)).empty());
}

// 0.1.6 installs 0.2.0 from the menu and restarts: 0.2.0 is current and on trial.
void install_from_the_menu(UpdateHost& host, const devservice::Service& service) {
  host.publish_package("0.2.0");
  auto first = product_at(host, service);
  ASSERT_TRUE(first->runner->started());
  ASSERT_TRUE(first->tray->click("update"));
  ASSERT_TRUE(eventually([&] { return offers_install(*first, "0.2.0"); }));
  ASSERT_TRUE(first->tray->click("update"));
  EXPECT_EQ(first->runner->join(), 0);
  ASSERT_EQ(current_target(host.root), "versions/0.2.0");
}

// The log file the launches share: each launch's log replaces the one before.
std::string last_log(const fs::path& root) {
  return read_file(root / "state" / DesktopDiagnostics::kFileName);
}

std::size_t times_told(const AppUnderTest& app, std::string_view title) {
  app.backend().sync();
  std::size_t told = 0;
  for (const auto& [t, body] : app.notifier->posted()) told += t == title ? 1 : 0;
  return told;
}

// The first start got through whatever its page showed: quitting while the main window
// shows the application's own offline page (the service unreachable) keeps the version.
TEST(ProductUpdate, AFirstStartQuitOnTheOfflinePageIsKept) {
  UpdateHost host;
  devservice::Service service;
  install_from_the_menu(host, service);
  {
    auto trial = product_at(host, service, "0.2.0");
    ASSERT_TRUE(trial->runner->started());
    ASSERT_TRUE(eventually([&] { return trial->has_event("updater.first_start_begun version=0.2.0"); }));
    // The main page cannot be reached: the application's own offline page shows.
    trial->backend().page_load("main", platform::PageLoadPhase::Failed, service.web_app_url() + "/",
                               platform::LoadFailure::ConnectionRefused);
    ASSERT_TRUE(eventually([&] { return trial->has_event("webview.load_failed attempt=1 reason=connection_refused"); }))
        << testing::PrintToString(trial->events());
    ASSERT_TRUE(trial->tray->click("quit"));
    EXPECT_EQ(trial->runner->join(), 0);
  }
  EXPECT_NE(last_log(host.root).find("\"event\":\"updater.first_start_confirmed\""), std::string::npos);
  EXPECT_EQ(updater::read_trial(updater::Layout{host.root}), std::nullopt);
  for (int launch = 0; launch < 2; ++launch) {
    auto again = product_at(host, service, "0.2.0");
    ASSERT_TRUE(again->runner->started());
    ASSERT_TRUE(eventually([&] { return again->tray->shown(); }));
    EXPECT_EQ(times_told(*again, "Update rolled back"), 0U);
    EXPECT_FALSE(again->runner->restart_requested());
    EXPECT_EQ(current_target(host.root), "versions/0.2.0");
  }
}

// Left running, the first start gets through once the event loop has run on with the main
// window shown for the hold; the launch keeps running.
TEST(ProductUpdate, AFirstStartThatRunsOnWithItsWindowGetsThrough) {
  UpdateHost host;
  devservice::Service service;
  install_from_the_menu(host, service);
  auto trial = product_at(host, service, "0.2.0", [](shell::ShellOptions& options) {
    options.first_start_hold = std::chrono::milliseconds(200);
  });
  ASSERT_TRUE(trial->runner->started());
  ASSERT_TRUE(eventually([&] { return trial->has_event("updater.first_start_confirmed version=0.2.0"); }));
  EXPECT_EQ(updater::read_trial(updater::Layout{host.root}), std::nullopt);
  EXPECT_TRUE(trial->app().window("main"));
}

// A first start that ends before its mark (here its start-up fails once its window is
// built) is rolled back at the next launch, which builds no window, tray or task of the
// failing version and starts the previous one in its place; that one tells the user once.
TEST(ProductUpdate, AFirstStartThatEndedBeforeItsMarkIsRolledBackAtOnce) {
  UpdateHost host;
  devservice::Service service;
  install_from_the_menu(host, service);
  {
    auto trial = product_at(host, service, "0.2.0", [](shell::ShellOptions& options) {
      options.make_tray = [] {
        platform::headless::HeadlessTrayOptions refusing;
        refusing.fail_icon = true;
        return std::make_shared<platform::headless::HeadlessTray>(refusing);
      };
    });
    EXPECT_NE(trial->runner->join(), 0);
  }
  const auto trial_log = last_log(host.root);
  EXPECT_NE(trial_log.find("\"event\":\"updater.first_start_begun\""), std::string::npos) << trial_log;
  {
    auto again = product_at(host, service, "0.2.0");
    ASSERT_TRUE(again->runner->started());
    EXPECT_EQ(again->runner->join(), 0);
    EXPECT_TRUE(again->runner->restart_requested());
    EXPECT_EQ(current_target(host.root), "versions/0.1.6");
    // Nothing of the failing version was built: no status-bar icon, no log of its own.
    EXPECT_FALSE(again->tray->shown());
    EXPECT_EQ(last_log(host.root), trial_log);
  }
  for (int launch = 0; launch < 2; ++launch) {
    auto old = product_at(host, service);
    ASSERT_TRUE(old->runner->started());
    EXPECT_EQ(times_told(*old, "Update rolled back"), launch == 0 ? 1U : 0U) << launch;
    EXPECT_EQ(old->has_event("updater.rolled_back version=0.2.0"), launch == 0) << launch;
  }
}

// An install whose `current` is a real folder, or that the user cannot write, is told as
// available with what to do instead, once, and never offered as an install that fails.
TEST(ProductUpdate, AnInstallThatCannotBeUpdatedHereIsToldSoNotOffered) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> undo;
    const char* body;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"current is a folder",
       [](const fs::path& root) {
         fs::remove(root / "current");
         fs::create_directories(root / "current/bin");
       },
       [](const fs::path&) {},
       "This installation's files were changed by hand, so it cannot update itself: install the new version from "
       "its release archive.",
       "current_not_a_link"},
      {"read-only", [](const fs::path& root) { fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec); },
       [](const fs::path& root) { fs::permissions(root, fs::perms::owner_all); },
       "This installation cannot be changed from your account: ask your administrator or use your package manager "
       "to update it.",
       "read_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.reason) == "read_only" && ::geteuid() == 0) continue;  // root writes everywhere
    ProductUnderUpdate p;
    p.host.publish_package("0.2.0");
    c.make(p.host.root);
    ASSERT_TRUE(p.app.runner->started());
    ASSERT_TRUE(eventually([&] { return p.app.tray->shown(); }));
    for (int click = 0; click < 2; ++click) {
      ASSERT_TRUE(p.app.tray->click("update"));
      ASSERT_TRUE(eventually([&] { return times_told(p.app, "Brisel Work 0.2.0 is available") == click + 1U; }));
      ASSERT_TRUE(eventually([&] {
        const auto entry = p.app.tray->entry("update");
        return entry && entry->enabled && entry->text == "Check for Updates...";
      }));
    }
    std::string body;
    for (const auto& [title, text] : p.app.notifier->posted())
      if (title == "Brisel Work 0.2.0 is available") body = text;
    EXPECT_EQ(body, c.body);
    EXPECT_TRUE(p.app.has_event(std::string("updater.available installable=false reason=") + c.reason));
    EXPECT_EQ(times_told(p.app, "Update failed"), 0U);
    EXPECT_TRUE(p.host.service.requests_to("GET", p.host.archive_path("0.2.0")).empty());
    c.undo(p.host.root);
  }
}

// Made so between the check and the install (a hand-made `current`): the install says what
// to do instead, once, rather than "Try again later", and downloads nothing.
TEST(ProductUpdate, AnInstallThatBecameUnusableAfterTheCheckSaysWhatToDo) {
  ProductUnderUpdate p;
  p.host.publish_package("0.2.0");
  ASSERT_TRUE(p.app.runner->started());
  ASSERT_TRUE(eventually([&] { return p.app.tray->shown(); }));
  ASSERT_TRUE(p.app.tray->click("update"));
  ASSERT_TRUE(eventually([&] { return p.offers("0.2.0"); }));
  fs::remove(p.host.root / "current");
  fs::create_directories(p.host.root / "current/bin");
  ASSERT_TRUE(p.app.tray->click("update"));
  ASSERT_TRUE(eventually([&] { return times_told(p.app, "Update not installed") == 1; }));
  ASSERT_TRUE(eventually([&] { return p.item_text() == "Check for Updates..."; }));
  std::string body;
  for (const auto& [title, text] : p.app.notifier->posted())
    if (title == "Update not installed") body = text;
  EXPECT_EQ(body,
            "This installation's files were changed by hand, so it cannot update itself: install the new version from "
            "its release archive.");
  EXPECT_EQ(times_told(p.app, "Update failed"), 0U);
  EXPECT_TRUE(p.app.has_event("updater.install_failed reason=current_not_a_link"));
  EXPECT_TRUE(p.host.service.requests_to("GET", p.host.archive_path("0.2.0")).empty());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(p.host.root / "current")));
}

}  // namespace
}  // namespace brisel::test

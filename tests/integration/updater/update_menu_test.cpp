// The menu's update item on the headless application, against the update host on
// loopback: the item's texts, the notifications and the events follow each outcome of a
// check and of an install, and the restart comes the set delay after the notification.
#include "tray/updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/diagnostics.hpp"
#include "devservice/tls_material.hpp"
#include "integration/updater/update_host.hpp"
#include "notifications/plain_notifier.hpp"
#include "platform/headless/headless_backend.hpp"
#include "support/polling.hpp"
#include "updater/app_updater.hpp"
#include "updater/updater.hpp"

namespace brisel::tray {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::UpdateHost;

// The item's changes for a click that checks and ends idle, and for one that installs and
// ends idle.
const std::vector<std::string> kCheckedToIdle = {"disabled", "text Checking for Updates...", "disabled",
                                                 "text Check for Updates...", "enabled"};
const std::vector<std::string> kInstallToIdle = {"disabled", "text Installing 0.2.0...", "disabled",
                                                 "text Check for Updates...", "enabled"};

// The item as the menu would hold it: every change recorded, each checked to be made on
// the main thread.
class RecordingItem final : public UpdateMenuItem {
 public:
  explicit RecordingItem(platform::AppHandle app) : app_(std::move(app)) {}
  void set_text(std::string_view text) override { add("text " + std::string(text)); }
  void set_enabled(bool enabled) override { add(enabled ? "enabled" : "disabled"); }

  [[nodiscard]] std::vector<std::string> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    changes_.clear();
  }

 private:
  void add(std::string change) {
    std::lock_guard lock(mutex_);
    if (!app_.on_main_thread()) change += " (off the main thread)";
    changes_.push_back(std::move(change));
  }

  platform::AppHandle app_;
  mutable std::mutex mutex_;
  std::vector<std::string> changes_;
};

// Each notification with what had happened when it was handed over: the pending version
// stored by then and how many events had been recorded.
struct Posted {
  std::string title;
  std::string body;
  std::optional<std::string> pending;
  std::size_t events_before = 0;
  Clock::time_point at;
};

class ObservingNotifier final : public notifications::PlainNotifier {
 public:
  ObservingNotifier(std::shared_ptr<UpdateActionCell> cell, std::shared_ptr<DesktopDiagnostics> log)
      : cell_(std::move(cell)), log_(std::move(log)) {}
  bool post(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(
        {std::string(title), std::string(body), cell_->get().version, log_->events().size(), Clock::now()});
    return true;
  }
  [[nodiscard]] std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::shared_ptr<UpdateActionCell> cell_;
  std::shared_ptr<DesktopDiagnostics> log_;
  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
};

struct MenuHarness {
  UpdateHost host;
  std::shared_ptr<DesktopDiagnostics> log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  std::shared_ptr<UpdateActionCell> cell = std::make_shared<UpdateActionCell>();
  std::shared_ptr<ObservingNotifier> notifier = std::make_shared<ObservingNotifier>(cell, log);
  std::shared_ptr<RecordingItem> item;
  std::atomic<Clock::rep> exit_requested_at{0};
  std::unique_ptr<platform::headless::HeadlessRunner> runner;

  static constexpr auto kRestartDelay = std::chrono::milliseconds(200);

  using RootHook = std::function<void(updater::InstallStage, const fs::path& root)>;

  explicit MenuHarness(bool manage_updater = true, RootHook hook = {},
                       const std::function<void(updater::UpdaterOptions&)>& adjust = {}) {
    auto options = host.options();
    if (adjust) adjust(options);
    if (hook)
      options.stage_hook = [hook = std::move(hook), root = host.root](updater::InstallStage stage) {
        hook(stage, root);
      };
    platform::AppBuilder builder;
    builder.data_dir(host.root).setup([this, options, manage_updater](const platform::AppHandle& app) {
      app.manage(log);
      app.manage<notifications::PlainNotifier>(notifier);
      app.manage(std::make_shared<UpdateTimings>(UpdateTimings{kRestartDelay}));
      if (manage_updater) {
        auto made = updater::Updater::create(options);
        if (!made) return std::expected<void, std::string>(std::unexpected(made.error().text));
        updater::manage(app, std::make_shared<updater::Updater>(std::move(*made)));
      }
      return std::expected<void, std::string>();
    });
    runner = std::make_unique<platform::headless::HeadlessRunner>(
        std::move(builder),
        [this](const platform::AppHandle&, const platform::RunEvent& event, platform::RunEventControl&) {
          if (std::holds_alternative<platform::ExitRequested>(event))
            exit_requested_at = Clock::now().time_since_epoch().count();
        });
    item = std::make_shared<RecordingItem>(runner->app());
  }

  [[nodiscard]] UpdateHandles handles() const { return {item, cell}; }

  void click() {
    auto app = runner->app();
    app.post_main([app, h = handles()] { run_update_action(app, h); });
    runner->backend().sync();
  }

  // Clicks and waits until the task has told its outcome (one more notification) and
  // recorded its event, if any (`events_after` in all), and the item changes it posted ran.
  void click_and_wait(std::size_t events_after) {
    const auto before = notifier->posted().size();
    click();
    ASSERT_TRUE(
        test::eventually([&] { return notifier->posted().size() > before && log->events().size() >= events_after; }));
    runner->backend().sync();
  }

  [[nodiscard]] std::vector<std::string> events() const { return test::event_lines(*log); }
  [[nodiscard]] Posted last_posted() const { return notifier->posted().back(); }
  void expect_told(std::string_view title, std::string_view body) const {
    const auto posted = last_posted();
    EXPECT_EQ(posted.title, title);
    EXPECT_EQ(posted.body, body);
  }
};

TEST(UpdateMenu, ACheckWithNothingNewerSaysUpToDate) {
  MenuHarness h;
  h.host.publish_archive("0.1.6", test::good_entries("0.1.6"), "0.1.6", h.host.key);
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);

  EXPECT_EQ(h.item->changes(), kCheckedToIdle);
  const auto posted = h.last_posted();
  h.expect_told("Brisel Work is up to date", "You are running the latest available version.");
  EXPECT_EQ(posted.events_before, 0U);
  EXPECT_EQ(h.events(), std::vector<std::string>{"updater.current"});
  EXPECT_EQ(h.cell->get().version, std::nullopt);
}

// Only a failure on the way is told as the network's: the host cannot be reached.
TEST(UpdateMenu, AFailedCheckAsksToTryAgain) {
  // Nothing listens on the discard port of the loopback.
  MenuHarness h(true, {}, [](updater::UpdaterOptions& options) {
    options.endpoint = "https://127.0.0.1:9" + std::string(test::kManifestPath);
  });
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  EXPECT_EQ(h.item->changes(), kCheckedToIdle);
  h.expect_told("Could not check for updates", "Try again when you have a network connection.");
  EXPECT_EQ(h.events(), std::vector<std::string>{"updater.check_failed"});
  EXPECT_EQ(h.cell->get().version, std::nullopt);
  h.host.expect_old_version_intact();
}

// A manifest that came but cannot be used is the host's fault: trying again changes nothing,
// so the person is told it could not be read, and the diagnostics say what was wrong.
TEST(UpdateMenu, EachManifestFaultIsToldAsWhatItIs) {
  struct Case {
    const char* name;
    std::function<void(UpdateHost&)> publish;
    const char* title;
    const char* body;
    const char* event;
  };
  constexpr auto kUnreadable = "The update information could not be read. You can keep using this version.";
  auto serve = [](std::string body) {
    return [body = std::move(body)](UpdateHost& host) {
      host.service.serve_file(std::string(test::kManifestPath), body, "application/json");
    };
  };
  const std::vector<Case> cases = {
      {"empty", serve(""), "Could not check for updates", kUnreadable, "updater.check_failed reason=manifest_empty"},
      {"white space only", serve(" \n\t "), "Could not check for updates", kUnreadable,
       "updater.check_failed reason=manifest_empty"},
      {"invalid JSON", serve(R"({"version":"0.2.0",)"), "Could not check for updates", kUnreadable,
       "updater.check_failed reason=manifest_not_json"},
      {"an HTML error page", serve("<html><body>Bad gateway</body></html>"), "Could not check for updates",
       kUnreadable, "updater.check_failed reason=manifest_not_json"},
      {"JSON that is no manifest", serve(R"({"version":"0.2.0"})"), "Could not check for updates", kUnreadable,
       "updater.check_failed reason=manifest_invalid"},
      {"plain-http archive",
       [](UpdateHost& host) { host.publish_manifest("0.2.0", "http://127.0.0.1:9/a.tar.gz", "s"); },
       "Could not check for updates", kUnreadable, "updater.check_failed reason=manifest_invalid"},
      {"over the size limit",
       [](UpdateHost& host) {
         host.publish_manifest("0.2.0", host.url(UpdateHost::archive_path("0.2.0")), "s", std::string(70000, 'n'));
       },
       "Could not check for updates", kUnreadable, "updater.check_failed reason=manifest_too_large"},
      {"no manifest (404)", [](UpdateHost&) {}, "No update information is available",
       "The update server has no update information for Brisel Work. You can keep using this version.",
       "updater.check_failed reason=no_update_information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuHarness h;
    c.publish(h.host);
    ASSERT_TRUE(h.runner->started());
    h.click_and_wait(1);
    EXPECT_EQ(h.item->changes(), kCheckedToIdle);
    h.expect_told(c.title, c.body);
    EXPECT_EQ(h.events(), std::vector<std::string>{c.event});
    EXPECT_EQ(h.cell->get().version, std::nullopt);
    h.host.expect_old_version_intact();
  }
}

// A manifest damaged between the check and the install: the install says so, not "later".
TEST(UpdateMenu, AManifestDamagedByInstallTimeIsToldAsUnreadable) {
  MenuHarness h;
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  ASSERT_EQ(h.cell->get().version, "0.2.0");
  h.host.service.serve_file(std::string(test::kManifestPath), "{", "application/json");
  h.item->clear();
  h.click_and_wait(2);
  EXPECT_EQ(h.item->changes(), kInstallToIdle);
  h.expect_told("Update failed", "The update information could not be read. The current version is unchanged.");
  EXPECT_EQ(h.events(), (std::vector<std::string>{"updater.available", "updater.install_failed reason=manifest_not_json"}));
  EXPECT_EQ(h.host.archive_requests("0.2.0"), 0U);
  h.host.expect_old_version_intact();
}

// A host that answers but has no manifest (an update folder left empty) is no network
// trouble either: the user is told there is nothing to learn there.
TEST(UpdateMenu, AHostWithoutAManifestSaysNoUpdateInformationIsAvailable) {
  MenuHarness h;
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  EXPECT_EQ(h.item->changes(), kCheckedToIdle);
  h.expect_told("No update information is available",
                "The update server has no update information for Brisel Work. You can keep using this version.");
  EXPECT_EQ(h.events(), std::vector<std::string>{"updater.check_failed reason=no_update_information"});
  EXPECT_EQ(h.host.service.requests_to("GET", std::string(test::kManifestPath)).size(), 1U);
  EXPECT_EQ(h.cell->get().version, std::nullopt);
  h.host.expect_old_version_intact();
}

// A host whose certificate the build's CA did not sign is no network trouble: trying again
// changes nothing, and the user is told why.
TEST(UpdateMenu, AnUntrustedUpdateHostIsToldAsSuch) {
  test::TempDir other;
  const auto wrong_ca = other.path() / "other-ca.pem";
  test::write_file(wrong_ca, devservice::make_tls_material().ca_pem);
  MenuHarness h(true, {}, [&wrong_ca](updater::UpdaterOptions& options) { options.fetch.ca_file = wrong_ca.string(); });
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  EXPECT_EQ(h.item->changes(), kCheckedToIdle);
  h.expect_told("Could not check for updates", "The update server's certificate is not trusted, so nothing was downloaded.");
  EXPECT_EQ(h.events(), std::vector<std::string>{"updater.check_failed reason=untrusted_certificate"});
  EXPECT_TRUE(h.host.service.requests_to("GET", std::string(test::kManifestPath)).empty());
  h.host.expect_old_version_intact();
}

TEST(UpdateMenu, ANewerVersionTurnsTheItemIntoAnInstallItemThenInstallsAndRestarts) {
  MenuHarness h;
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);

  EXPECT_EQ(h.item->changes(), (std::vector<std::string>{"disabled", "text Checking for Updates...", "disabled",
                                                         "text Install Update 0.2.0...", "enabled"}));
  auto posted = h.last_posted();
  h.expect_told("Brisel Work 0.2.0 is available",
                "Choose Install Update from the tray menu when you are ready to restart.");
  EXPECT_EQ(posted.pending, "0.2.0");   // the item step came first
  EXPECT_EQ(posted.events_before, 0U);  // the event comes after
  EXPECT_EQ(h.events(), std::vector<std::string>{"updater.available"});
  EXPECT_EQ(h.cell->get().version, "0.2.0");

  h.item->clear();
  h.click_and_wait(2);
  posted = h.last_posted();
  h.expect_told("Update installed", "Brisel Work will restart to finish updating.");
  EXPECT_EQ(posted.events_before, 2U);  // "updater.installed" before the notification
  // The test runs from the build tree: the restart is into the installed program.
  ASSERT_TRUE(test::eventually([&] { return h.events().size() == 3; }));
  EXPECT_EQ(h.events(), (std::vector<std::string>{"updater.available", "updater.installed",
                                                  "updater.restart_into_current"}));
  EXPECT_EQ(test::start_current(h.host.root), "0.2.0");

  ASSERT_TRUE(test::eventually([&] { return h.exit_requested_at.load() != 0; }));
  const auto waited = Clock::time_point(Clock::duration(h.exit_requested_at.load())) - posted.at;
  EXPECT_GE(waited, MenuHarness::kRestartDelay);
  EXPECT_LT(waited, MenuHarness::kRestartDelay + std::chrono::seconds(2));
  EXPECT_EQ(h.runner->join(), 0);
  // The item keeps its install text until the restart.
  EXPECT_EQ(h.item->changes(), (std::vector<std::string>{"disabled", "text Installing 0.2.0...", "disabled"}));
  EXPECT_EQ(h.cell->get().version, "0.2.0");
}

TEST(UpdateMenu, TheInstallTakesWhatIsOfferedAtThatMoment) {
  MenuHarness h;
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  h.host.publish_package("0.3.0");
  h.click_and_wait(2);
  EXPECT_EQ(h.last_posted().title, "Update installed");
  EXPECT_EQ(test::start_current(h.host.root), "0.3.0");
}

TEST(UpdateMenu, AnUpdateGoneByInstallTimeSaysSoWithoutAnEvent) {
  MenuHarness h;
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  h.host.publish_archive("0.1.6", test::good_entries("0.1.6"), "0.1.6", h.host.key);
  h.item->clear();
  h.click_and_wait(1);

  EXPECT_EQ(h.item->changes(), kInstallToIdle);
  h.expect_told("Update no longer available", "Brisel Work is already up to date.");
  EXPECT_EQ(h.events(), std::vector<std::string>{"updater.available"});
  EXPECT_EQ(h.cell->get().version, std::nullopt);
  h.host.expect_old_version_intact();
}

TEST(UpdateMenu, AFailedInstallLeavesTheOldVersionAndChecksAgainNextTime) {
  MenuHarness h;
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  // The archive is swapped for one the key did not sign.
  h.host.service.serve_file(UpdateHost::archive_path("0.2.0"), "not the signed archive");
  h.item->clear();
  h.click_and_wait(2);

  EXPECT_EQ(h.item->changes(), kInstallToIdle);
  const auto posted = h.last_posted();
  h.expect_told("Update failed", "The current version is unchanged. Try again later.");
  EXPECT_EQ(posted.pending, std::nullopt);
  EXPECT_EQ(posted.events_before, 1U);
  EXPECT_EQ(h.events(), (std::vector<std::string>{"updater.available", "updater.install_failed"}));
  h.host.expect_old_version_intact();
  EXPECT_EQ(h.exit_requested_at.load(), 0);

  // Nothing pending: the next click checks.
  h.item->clear();
  h.click_and_wait(3);
  EXPECT_EQ(h.item->changes()[1], "text Checking for Updates...");
}

TEST(UpdateMenu, QuittingDuringTheDownloadCancelsIt) {
  MenuHarness h;
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  // The update host takes the archive request and sends nothing back.
  auto gate = std::make_shared<devservice::Hold>();
  h.host.service.script("GET", UpdateHost::archive_path("0.2.0"), devservice::ScriptedAnswer::held(gate));
  h.click();
  ASSERT_TRUE(gate->wait_arrived(1, std::chrono::seconds(10)));

  h.runner->app().exit(0);
  EXPECT_EQ(h.runner->join(), 0);
  // The download ended with the application rather than being left running behind it:
  // its folder is gone and the running version is as it was.
  h.host.expect_old_version_intact();
  EXPECT_EQ(h.events(), std::vector<std::string>{"updater.available"});
  gate->release();
}

TEST(UpdateMenu, ARestartWithNoProgramToStartKeepsRunning) {
  // The program behind `current` is gone by the time of the restart.
  MenuHarness h(true, [](updater::InstallStage stage, const fs::path& root) {
    if (stage == updater::InstallStage::Swapped) fs::remove(root / "current/bin/brisel-work-desktop");
  });
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  h.click_and_wait(1);
  h.item->clear();
  h.click_and_wait(2);
  ASSERT_TRUE(test::eventually([&] {
    const auto e = h.events();
    return !e.empty() && e.back() == "updater.restart_failed";
  }));
  h.runner->backend().sync();
  EXPECT_EQ(h.events(), (std::vector<std::string>{"updater.available", "updater.installed",
                                                  "updater.restart_into_current", "updater.restart_failed"}));
  EXPECT_EQ(h.exit_requested_at.load(), 0);
  EXPECT_EQ(h.item->changes().back(), "enabled");
  EXPECT_EQ(h.cell->get().version, std::nullopt);
}

TEST(UpdateMenu, ClicksThatArriveWhileATaskRunsStartNoOther) {
  // Clicks that reach the handler together, as from a host that ignores the item's state:
  // before a check and before an install.
  MenuHarness h;
  h.host.publish_package("0.2.0");
  ASSERT_TRUE(h.runner->started());
  const auto manifest_requests = [&] {
    return h.host.service.requests_to("GET", std::string(test::kManifestPath)).size();
  };
  const auto click_twice = [&](std::size_t events_after) {
    const auto before = h.notifier->posted().size();
    auto app = h.runner->app();
    app.post_main([app, handles = h.handles()] {
      run_update_action(app, handles);
      run_update_action(app, handles);
    });
    ASSERT_TRUE(test::eventually(
        [&] { return h.notifier->posted().size() > before && h.log->events().size() >= events_after; }));
    h.runner->backend().sync();
  };

  click_twice(1);
  EXPECT_EQ(h.item->changes(), (std::vector<std::string>{"disabled", "text Checking for Updates...", "disabled",
                                                         "text Install Update 0.2.0...", "enabled"}));
  // The next click is the positive control: by its end a second check would have ended too.
  h.item->clear();
  h.host.service.serve_file(UpdateHost::archive_path("0.2.0"), "not the signed archive");
  click_twice(2);
  EXPECT_EQ(h.item->changes(), kInstallToIdle);
  h.click_and_wait(3);
  EXPECT_EQ(h.notifier->posted().size(), 3U);
  EXPECT_EQ(h.events(),
            (std::vector<std::string>{"updater.available", "updater.install_failed", "updater.available"}));
  // One check, one install (which checks again), one check.
  EXPECT_EQ(manifest_requests(), 3U);
  EXPECT_EQ(h.host.archive_requests("0.2.0"), 1U);
}

TEST(UpdateMenu, WithoutTheItemAClickDoesNothing) {
  MenuHarness h;
  ASSERT_TRUE(h.runner->started());
  auto app = h.runner->app();
  app.post_main([app] { run_update_action(app, UpdateHandles{}); });
  h.runner->backend().sync();
  EXPECT_TRUE(h.notifier->posted().empty());
  EXPECT_TRUE(h.events().empty());
}

TEST(UpdateMenu, TheProductWaitsThreeQuartersOfASecondBeforeRestarting) {
  EXPECT_EQ(UpdateTimings{}.restart_delay, std::chrono::milliseconds(750));
  EXPECT_EQ(update_texts::install("0.2.0"), "Install Update 0.2.0...");
  EXPECT_EQ(update_texts::installing("0.2.0"), "Installing 0.2.0...");
}

}  // namespace
}  // namespace brisel::tray

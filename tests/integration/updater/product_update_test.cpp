// The update flow in the application as the product assembles it: the "updater" plugin's
// own updater (only pointed at the local service, its test CA and a test key), the menu
// built by the setup, the product's notifier and its default restart delay. Nothing the
// flow looks up is managed by the test.
#include <gtest/gtest.h>

#include "integration/shell/app_harness.hpp"
#include "integration/updater/update_host.hpp"
#include "support/polling.hpp"
#include "tray/updates.hpp"

namespace brisel::test {
namespace {

// The product on the headless backend, its updater pointed at `host` and running as
// `running_version`.
std::unique_ptr<AppUnderTest> product_at(UpdateHost& host, const devservice::Service& service,
                                         std::string running_version = std::string(kRunningVersion)) {
  return std::make_unique<AppUnderTest>(
      service, std::make_shared<auth::MemorySecureStore>(), host.root, std::string{},
      [&host, running_version](shell::ShellOptions& options) {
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
  EXPECT_TRUE(p.told("Brisel Work 0.2.0 is available"));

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

TEST(ProductUpdate, AVersionWhoseFirstStartNeverGotThroughIsRolledBackAndToldOnce) {
  UpdateHost host;
  devservice::Service service;
  host.publish_package("0.2.0");
  {
    // Installed by the running 0.1.6, which then restarts.
    auto first = product_at(host, service);
    ASSERT_TRUE(first->runner->started());
    ASSERT_TRUE(first->tray->click("update"));
    ASSERT_TRUE(eventually([&] { return offers_install(*first, "0.2.0"); }));
    ASSERT_TRUE(first->tray->click("update"));
    EXPECT_EQ(first->runner->join(), 0);
  }
  {
    // 0.2.0 starts and ends before its main page ever loaded.
    auto trial = product_at(host, service, "0.2.0");
    ASSERT_TRUE(trial->runner->started());
    ASSERT_TRUE(eventually([&] { return trial->has_event("updater.first_start_begun version=0.2.0"); }));
    trial->app().exit(0);
    EXPECT_EQ(trial->runner->join(), 0);
    EXPECT_FALSE(trial->runner->restart_requested());
  }
  {
    // Its next launch goes back to 0.1.6 and restarts into it.
    auto again = product_at(host, service, "0.2.0");
    ASSERT_TRUE(again->runner->started());
    EXPECT_EQ(again->runner->join(), 0);
    EXPECT_TRUE(again->runner->restart_requested());
    EXPECT_EQ(current_target(host.root), "versions/0.1.6");
  }
  for (int launch = 0; launch < 2; ++launch) {
    auto old = product_at(host, service);
    ASSERT_TRUE(old->runner->started());
    old->backend().sync();
    std::size_t told = 0;
    for (const auto& [title, body] : old->notifier->posted()) told += title == "Update rolled back" ? 1 : 0;
    EXPECT_EQ(told, launch == 0 ? 1U : 0U) << launch;
    EXPECT_EQ(old->has_event("updater.rolled_back version=0.2.0"), launch == 0) << launch;
  }
}

}  // namespace
}  // namespace brisel::test

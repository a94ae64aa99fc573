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

struct ProductUnderUpdate {
  UpdateHost host;
  devservice::Service service;
  AppUnderTest app;

  ProductUnderUpdate()
      : app(service, std::make_shared<auth::MemorySecureStore>(), host.root, {}, [this](shell::ShellOptions& options) {
          options.adjust_updater = [this](updater::UpdaterOptions& updater) {
            auto wanted = host.options();
            updater.endpoint = wanted.endpoint;
            updater.public_key = wanted.public_key;
            updater.running_version = wanted.running_version;
            updater.target = wanted.target;
            updater.fetch.ca_file = wanted.fetch.ca_file;
          };
        }) {}

  [[nodiscard]] bool told(std::string_view title) const {
    for (const auto& [t, body] : app.notifier->posted())
      if (t == title) return true;
    return false;
  }
  [[nodiscard]] std::string item_text() const {
    const auto entry = app.tray->entry("update");
    return entry ? entry->text : "";
  }
};

TEST(ProductUpdate, InstallsWithTheProductsOwnStateAndRestarts) {
  ProductUnderUpdate p;
  p.host.publish_package("0.2.0");
  ASSERT_TRUE(p.app.runner->started());
  ASSERT_TRUE(eventually([&] { return p.app.tray->shown(); }));
  // The flow must find none of the test-only state it would otherwise fall back from.
  ASSERT_EQ(p.app.app().state<tray::UpdateTimings>(), nullptr);

  ASSERT_TRUE(p.app.tray->click("update"));
  ASSERT_TRUE(eventually([&] { return p.item_text() == "Install Update 0.2.0..."; }));
  EXPECT_TRUE(p.told("Brisel Work 0.2.0 is available"));

  ASSERT_TRUE(p.app.tray->click("update"));
  ASSERT_TRUE(eventually([&] { return p.told("Update installed"); }));
  EXPECT_TRUE(p.app.has_event("updater.installed"));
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
  ASSERT_TRUE(eventually([&] { return p.item_text() == "Install Update 0.2.0..."; }));
  EXPECT_EQ(p.host.service.requests_to("GET", std::string(kManifestPath)).size(), 1U);
  EXPECT_TRUE(p.service.requests_to("PUT", std::string(api::paths::kRealtimeStatus)).empty());
}

}  // namespace
}  // namespace brisel::test

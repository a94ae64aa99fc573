// A development build's "Check for Updates" as scripts/run has it: the product's own updater
// (nothing adjusted: the build's https endpoint on its API port, the CA and the signing key
// made in the build tree) against the local service, which answers the application's API in
// plain HTTP and the updater in HTTPS on that same port; a package signed with the build's
// dev key installs. A service whose certificate that CA did not sign is refused, and the
// user is told why.
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "devservice/tls_material.hpp"
#include "integration/shell/app_harness.hpp"
#include "support/polling.hpp"
#include "support/update_fixtures.hpp"
#include "support/url.hpp"
#include "updater/manifest.hpp"

namespace brisel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kDevHost = BRISEL_DEV_UPDATE_HOST_DIR;

// The port of the build's update endpoint, which must be https for the updater to use it.
std::uint16_t update_port() {
  const std::string endpoint = config::app_context().updater.endpoint;
  const auto url = support::parse_url(endpoint);
  EXPECT_TRUE(url && url->scheme == "https")
      << "this build's update endpoint is " << endpoint
      << ": configure it as https://127.0.0.1:<API port>/manifests/desktop-updater.json (the dev presets do)";
  return url && url->port ? static_cast<std::uint16_t>(*url->port) : 0;
}

// The local service on the build's API port, its API in plain HTTP and its update host in
// HTTPS with `material`; a fresh model.
devservice::Service update_host(devservice::TlsMaterial material) {
  devservice::Options o;
  o.api_port = update_port();
  o.api_also_tls = true;
  o.tls_material = std::move(material);
  return devservice::Service(std::move(o));
}

struct DevBuild {
  TempDir dir;
  fs::path data = dir.path() / "data";
  devservice::Service& service;
  std::unique_ptr<AppUnderTest> app =
      std::make_unique<AppUnderTest>(service, std::make_shared<auth::MemorySecureStore>(), data);

  explicit DevBuild(devservice::Service& s) : service(s) { install_old_version(data, "0.1.6"); }

  // What scripts/package writes for a dev build: signed with the build's dev key.
  void publish(const std::string& version) {
    const fs::path program = dir.path() / "program" / "brisel_work_desktop";
    write_file(program, "#!/bin/sh\necho " + version + "\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path out = dir.path() / "updates";
    const std::string base = "https://127.0.0.1:" + std::to_string(service.api_port()) + "/releases";
    run_command(quoted(fs::path(BRISEL_SOURCE_DIR) / "scripts/package") + " --version " + version + " --key " +
                quoted(kDevHost / "dev.key") + " --pubkey " + quoted(kDevHost / "dev.pub") + " --base-url " + base +
                " --target " + std::string(updater::build_target()) + " --out " + quoted(out) + " --any-program-version --program " +
                quoted(program));
    const std::string name = "brisel-work-" + version + "-" + std::string(updater::build_target()) + ".tar.gz";
    service.serve_file("/releases/" + name, read_file(out / name), "application/gzip");
    service.serve_file("/manifests/desktop-updater.json", read_file(out / "desktop-updater.json"), "application/json");
  }

  [[nodiscard]] bool told(std::string_view title, std::string_view body) const {
    for (const auto& [t, b] : app->notifier->posted())
      if (t == title && b == body) return true;
    return false;
  }
};

TEST(DevUpdateHost, TheDevBuildsCheckOverHttpsFindsAndInstallsTheDevSignedPackage) {
  auto service = update_host(devservice::read_tls_material(kDevHost));
  DevBuild b(service);
  b.publish("0.2.0");
  ASSERT_TRUE(b.app->runner->started());
  ASSERT_TRUE(eventually([&] { return b.app->tray->shown(); }));

  ASSERT_TRUE(b.app->tray->click("update"));
  ASSERT_TRUE(eventually([&] {
    const auto entry = b.app->tray->entry("update");
    return entry && entry->enabled && entry->text == "Install Update 0.2.0...";
  }));
  // The notifier posts from a thread of its own: the notice may follow the item's change.
  EXPECT_TRUE(eventually([&] {
    return b.told("Brisel Work 0.2.0 is available",
                  "Choose Install Update from the tray menu when you are ready to restart.");
  }));
  const auto manifest = service.requests_to("GET", "/manifests/desktop-updater.json");
  ASSERT_EQ(manifest.size(), 1U);
  EXPECT_EQ(manifest.front().tls_server_name, std::nullopt);  // an IP address carries no name

  ASSERT_TRUE(b.app->tray->click("update"));
  ASSERT_TRUE(eventually([&] { return b.told("Update installed", "Brisel Work will restart to finish updating."); }));
  EXPECT_EQ(b.app->runner->join(), 0);
  EXPECT_EQ(current_target(b.data), "versions/0.2.0");
  EXPECT_EQ(start_current(b.data), "0.2.0");
}

TEST(DevUpdateHost, AHostTheBuildsCaDidNotSignIsRefusedAndTheUserToldWhy) {
  auto service = update_host(devservice::make_tls_material());
  DevBuild b(service);
  b.publish("0.2.0");
  ASSERT_TRUE(b.app->runner->started());
  ASSERT_TRUE(eventually([&] { return b.app->tray->shown(); }));
  ASSERT_TRUE(b.app->tray->click("update"));
  ASSERT_TRUE(eventually([&] { return b.app->has_event("updater.check_failed reason=untrusted_certificate"); }));
  EXPECT_TRUE(eventually([&] {
    return b.told("Could not check for updates",
                  "The update server's certificate is not trusted, so nothing was downloaded.");
  }));
  EXPECT_TRUE(service.requests_to("GET", "/manifests/desktop-updater.json").empty());
  EXPECT_TRUE(eventually([&] {
    const auto entry = b.app->tray->entry("update");
    return entry && entry->enabled && entry->text == "Check for Updates...";
  }));
  EXPECT_EQ(current_target(b.data), "versions/0.1.6");
}

}  // namespace
}  // namespace brisel::test

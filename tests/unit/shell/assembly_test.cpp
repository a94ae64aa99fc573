// The product's own assembly, the builder run() uses, on the headless backend: its plugins
// in order and the services their setup steps manage, the scripts for every page, the main
// window from its configuration entry, closing windows, and the desktop entry for the URL
// scheme.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "auth/secure_store.hpp"
#include "bridge/webview_scripts.hpp"
#include "config/app_context.hpp"
#include "platform/headless/headless_backend.hpp"
#include "platform/headless/headless_login_items.hpp"
#include "platform/headless/headless_notification_display.hpp"
#include "platform/headless/headless_tray.hpp"
#include "platform/restart.hpp"
#include "shell/application.hpp"
#include "shell/run_events.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"
#include "updater/updater.hpp"

namespace brisel {
namespace {

struct Product {
  test::TempDir dir;
  std::shared_ptr<platform::headless::HeadlessLoginItems> login_items =
      std::make_shared<platform::headless::HeadlessLoginItems>();
  std::shared_ptr<platform::headless::HeadlessNotificationDisplay> display =
      std::make_shared<platform::headless::HeadlessNotificationDisplay>();
  std::shared_ptr<std::atomic<int>> services_made = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<platform::headless::HeadlessRunner> runner;

  std::shared_ptr<platform::headless::HeadlessTray> tray;

  // With a status-bar icon that a host shows unless `tray_host` says otherwise; none at all
  // without `tray_host`.
  explicit Product(std::optional<bool> tray_host = true) {
    shell::ShellOptions options;
    if (tray_host) {
      tray = std::make_shared<platform::headless::HeadlessTray>(
          platform::headless::HeadlessTrayOptions{.host_present = *tray_host});
      options.make_tray = [t = tray] { return t; };
    }
    options.make_login_items = [items = login_items, made = services_made] {
      ++*made;
      return items;
    };
    options.make_notification_display = [d = display, made = services_made] {
      ++*made;
      return d;
    };
    // Nothing listens there: the start-up finds no session and the service unreachable.
    options.config = [] { return AppConfig{"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"}; };
    options.make_store = [] { return std::make_unique<auth::MemorySecureStore>(); };
    options.make_notifier = [] { return std::make_shared<notifications::RecordingNotifier>(); };
    options.desktop_entry_paths = [path = dir.path()] {
      return std::optional<platform::DesktopEntryPaths>(
          {path / "applications", path / "mimeapps.list", path / "icons"});
    };
    options.auth.api.timeout = std::chrono::seconds(1);
    auto builder = shell::make_application(std::move(options));
    builder.data_dir(dir.path() / "data").state_dir(dir.path() / "state");
    runner = std::make_unique<platform::headless::HeadlessRunner>(std::move(builder), shell::handle_run_event);
  }
  platform::headless::HeadlessBackend& backend() const { return runner->backend(); }

  // The start-up finds no session and sends the main window to the sign-in, bringing it
  // forward; the first reconcile then leaves that page alone.
  bool settled() const {
    const bool both = test::eventually([&] {
      auto log = runner->app().state<DesktopDiagnostics>();
      if (!log) return false;
      const auto lines = test::event_lines(*log);
      const auto skipped = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("auth.reauth_skipped ") && line.find(" reason=sign_in_pending") != std::string::npos;
      });
      return std::count(lines.begin(), lines.end(), "webview.navigate target=desktop_authorize") == 1 &&
             skipped != lines.end();
    });
    backend().sync();
    if (!both)
      if (auto log = runner->app().state<DesktopDiagnostics>())
        for (const auto& line : test::event_lines(*log)) ADD_FAILURE() << line;
    return both;
  }
};

TEST(Assembly, PluginsInOrderAndTheFlagScriptForTheTopFrame) {
  EXPECT_EQ(shell::make_application().plugin_names(),
            (std::vector<std::string>{"single-instance", "desktop-auth-callback", "login-items", "deep-link",
                                      "notifications", "updater", "deep-link-registration"}));
  Product product;
  ASSERT_TRUE(product.runner->started());
  EXPECT_EQ(product.backend().init_scripts(), std::vector<std::string>{webview_events::desktop_flag_script()});
}

TEST(Assembly, ThePluginsManageTheirServicesOnceInTheRunningCopy) {
  Product product;
  ASSERT_TRUE(product.runner->started());
  auto app = product.runner->app();
  EXPECT_EQ(app.state<platform::LoginItems>(), product.login_items);
  EXPECT_EQ(app.state<platform::NotificationDisplay>(), product.display);
  // The test build's compiled-in update host (https on the build's API port, the build's
  // dev CA and key) makes a usable configuration: the plugin manages its updater, installing
  // below the data folder of a program run from the build tree. A build configured with a
  // plain-HTTP endpoint has none, and the menu's own look-up fails as that configuration does.
  const auto updater = app.state<updater::Updater>();
  if (updater::is_https_url(config::app_context().updater.endpoint)) {
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->layout().root, app.data_dir());
  } else {
    EXPECT_EQ(updater, nullptr);
  }
  ASSERT_TRUE(product.settled());
  // The permission request of the setup hook asked the display the plugin made.
  EXPECT_TRUE(test::eventually([&] {
    const auto lines = test::event_lines(*app.state<DesktopDiagnostics>());
    return std::find(lines.begin(), lines.end(), "notification.permission status=granted") != lines.end();
  }));

  product.backend().second_launch({"brisel-work-desktop"}, "/");
  product.backend().sync();
  EXPECT_EQ(product.services_made->load(), 2);
  EXPECT_EQ(app.state<platform::LoginItems>(), product.login_items);
}

TEST(Assembly, TheMainWindowComesFromItsEntry) {
  Product product;
  ASSERT_TRUE(product.runner->started());
  auto main = product.backend().window("main");
  ASSERT_NE(main, nullptr);
  const auto& spec = main->spec();
  EXPECT_EQ(spec.title, "Brisel Work");
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 860);
  EXPECT_EQ(spec.min_width, 960);
  EXPECT_EQ(spec.min_height, 680);
  EXPECT_EQ(spec.url, config::app_context().frontend_location);
  EXPECT_TRUE(spec.on_navigation && spec.on_new_window);
}

TEST(Assembly, ClosingTheMainWindowHidesItAndOtherWindowsClose) {
  Product product;
  ASSERT_TRUE(product.runner->started());
  ASSERT_TRUE(product.settled());
  auto app = product.runner->app();
  app.post_main([app] {
    platform::WindowSpec spec;
    spec.label = "incoming-call";
    spec.html = "<p></p>";
    (void)app.build_window(spec);
  });
  product.backend().sync();
  EXPECT_TRUE(product.backend().run_event(platform::CloseRequested{"main"}));
  ASSERT_NE(app.window("main"), nullptr);
  EXPECT_FALSE(app.window("main")->is_visible());
  EXPECT_FALSE(product.backend().run_event(platform::CloseRequested{"incoming-call"}));
  EXPECT_EQ(app.window("incoming-call"), nullptr);
  EXPECT_FALSE(product.backend().run_event(platform::CloseRequested{"Main"}));
}

// Without an icon to bring it back, a hidden window would leave a process nobody can reach:
// closing the window quits, in order, whether no host shows the icon (from the start or since
// it went) or there is no status bar at all.
TEST(Assembly, WithoutAStatusBarHostClosingTheMainWindowQuits) {
  struct Case {
    const char* name;
    std::optional<bool> host_at_start;
    bool host_gone_later;
  };
  for (const auto& c : {Case{"no host", false, false}, Case{"the host went away", true, true},
                        Case{"no status bar at all", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    Product product(c.host_at_start);
    ASSERT_TRUE(product.runner->started());
    ASSERT_TRUE(product.settled());
    if (c.host_gone_later) product.tray->set_host_present(false);
    EXPECT_TRUE(product.backend().run_event(platform::CloseRequested{"main"}));
    ASSERT_TRUE(test::eventually([&] { return product.backend().exit_code().has_value(); }));
    EXPECT_EQ(product.backend().exit_code(), 0);
  }
}

TEST(Assembly, TheDesktopEntryStartsTheProgramByItsStablePath) {
  Product product;
  ASSERT_TRUE(product.runner->started());
  std::ifstream entry(product.dir.path() / "applications" / std::string(platform::kDesktopEntryName));
  std::stringstream text;
  text << entry.rdbuf();
  const auto stable = platform::stable_executable_path();
  ASSERT_TRUE(stable);
  EXPECT_NE(text.str().find(stable->string()), std::string::npos) << text.str();
}

}  // namespace
}  // namespace brisel

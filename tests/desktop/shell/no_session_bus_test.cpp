// The product on a desktop whose session bus cannot be reached: the window says once what is
// off and the diagnostics name the cause; a second launch of the product's executable finds
// the running copy through the lock in the data folder and only brings it forward, leaving
// one process; and closing the window quits, since no icon could bring it back.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "../platform/gtk_harness.hpp"
#include "auth/secure_store.hpp"
#include "notifications/plain_notifier.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/instance_lock.hpp"
#include "product_harness.hpp"
#include "shell/run_events.hpp"
#include "shell/setup.hpp"

extern char** environ;

namespace brisel::test {
namespace {

// Runs the product's executable with these arguments and the test's environment, with the
// data folder below `data_home`; its exit status, or -1 when it did not end in time.
int run_product(const std::vector<std::string>& args, const std::filesystem::path& data_home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env_text.emplace_back(*e);
  env_text.push_back("XDG_DATA_HOME=" + data_home.string());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{BRISEL_PRODUCT_EXECUTABLE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The texts of the message dialogs among the toplevels; main thread.
std::vector<std::string> notices_shown() {
  std::vector<std::string> texts;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    gchar* text = nullptr;
    g_object_get(l->data, "text", &text, nullptr);
    if (text != nullptr) texts.emplace_back(text);
    g_free(text);
  }
  g_list_free(toplevels);
  return texts;
}

std::vector<std::string> on_main(const platform::AppHandle& app, std::vector<std::string> (*read)()) {
  auto result = std::make_shared<std::promise<std::vector<std::string>>>();
  auto future = result->get_future();
  app.post_main([result, read] { result->set_value(read()); });
  if (future.wait_for(20s) != std::future_status::ready) return {};
  return future.get();
}

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::all;
}

TEST(NoSessionBus, ASecondLaunchBringsTheFirstForwardAndTheWindowSaysWhatIsOff) {
  BRISEL_REQUIRE_TEST_SESSION();
  const std::string name = "no-session-bus";
  const auto data_home = temp_dir(name) / "xdg-data";
  const auto data_dir = data_home / "com.brisellabs.work";
  // A bus address that leads nowhere, as on a desktop whose session bus is gone.
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string nowhere = "unix:path=" + (temp_dir(name) / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);

  shell::ShellOptions options;
  options.make_store = [] { return std::make_unique<auth::MemorySecureStore>(); };
  options.make_notifier = [] { return std::make_shared<notifications::RecordingNotifier>(); };
  options.make_tray = platform::gtk::make_status_tray;
  options.session_bus_available = platform::gtk::session_bus_reachable;
  auto builder = product(name, name, std::move(options));
  builder.data_dir(data_dir);
  std::atomic<bool> exit_requested{false};
  run_gtk_app(
      std::move(builder), product_gtk_options(name),
      [&](const platform::AppHandle& app) {
        ASSERT_TRUE(wait_for([&] {
          return has_event(app, "desktop.session_bus_unavailable off=notifications,status_icon,keyring,single_instance_bus");
        }));
        ASSERT_TRUE(wait_for([&] { return !on_main(app, notices_shown).empty(); }));
        EXPECT_EQ(on_main(app, notices_shown), std::vector<std::string>{std::string(shell::kNoSessionBusNotice)});

        // The lock and the socket, the user's alone.
        EXPECT_EQ(mode_of(data_dir), std::filesystem::perms::owner_all);
        EXPECT_EQ(mode_of(data_dir / std::string(platform::kInstanceSocketName)),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // A second launch, with the window hidden: it hands over and ends; the first comes
        // forward.
        auto main = app.window("main");
        ASSERT_TRUE(main);
        main->hide();
        ASSERT_TRUE(wait_for([&] { return !main->is_visible(); }));
        EXPECT_EQ(run_product({}, data_home), 0);
        EXPECT_TRUE(wait_for([&] { return main->is_visible(); }));
        EXPECT_EQ(on_main(app, notices_shown).size(), 1U) << "said once";

        // No icon can bring a hidden window back here: closing the window quits.
        app.post_main([main] {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* l = toplevels; l != nullptr; l = l->next)
            if (GTK_IS_APPLICATION_WINDOW(l->data)) gtk_window_close(GTK_WINDOW(l->data));
          g_list_free(toplevels);
        });
        EXPECT_TRUE(wait_for([&] { return exit_requested.load(); }, 20s));
      },
      [&](const platform::AppHandle& app, const platform::RunEvent& event, platform::RunEventControl& control) {
        if (const auto* exit = std::get_if<platform::ExitRequested>(&event); exit && exit->code == 0)
          exit_requested = true;
        shell::handle_run_event(app, event, control);
      });
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
}

}  // namespace
}  // namespace brisel::test

// The per-user desktop entry as the system uses it: the link opener of the distribution
// (xdg-open, which without a desktop environment reads the Exec line itself, and GIO's
// opener) starts the product's executable with a brisel-work: link, and that second copy
// hands the link to the running copy. The entry's icon is found in the icon theme.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/gtk_harness.hpp"
#include "config/app_context.hpp"
#include "platform/desktop_entry.hpp"

extern char** environ;

namespace brisel::test {
namespace {

// Runs a program found on PATH; its exit status, or -1 when it could not start or did not
// end within the limit (it is then killed).
int run_program(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DesktopEntryLaunch, ALinkOpenedByTheSystemReachesTheRunningCopy) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto paths = platform::user_desktop_entry_paths();
  ASSERT_TRUE(paths);
  ASSERT_TRUE(platform::install_desktop_entry(BRISEL_PRODUCT_EXECUTABLE, *paths, config::kUrlScheme));
  const auto entry = (paths->applications_dir / platform::kDesktopEntryName).string();
  EXPECT_EQ(run_program({"desktop-file-validate", entry}), 0) << entry;

  struct Launches {
    std::mutex mutex;
    std::vector<std::vector<std::string>> args;
    [[nodiscard]] bool received(const std::string& link) {
      std::lock_guard lock(mutex);
      for (const auto& a : args)
        if (a.size() == 2 && a[1] == link) return true;
      return false;
    }
  };
  auto launches = std::make_shared<Launches>();
  // The running copy holds the product's own application id, which the product's
  // executable looks for when it starts as the second copy.
  platform::AppBuilder builder;
  builder.application_id(std::string(config::kBundleIdentifier))
      .data_dir(temp_dir("entry-launch"))
      .single_instance([launches](const platform::AppHandle&, std::vector<std::string> args, std::string) {
        std::lock_guard lock(launches->mutex);
        launches->args.push_back(std::move(args));
      });
  platform::gtk::GtkOptions options;
  options.handle_signals = false;
  options.watch_sleep = false;
  run_gtk_app(std::move(builder), options, [&](const platform::AppHandle& app) {
    std::promise<bool> icon;
    app.post_main([&icon] {
      GtkIconTheme* theme = gtk_icon_theme_get_default();
      gtk_icon_theme_rescan_if_needed(theme);
      icon.set_value(gtk_icon_theme_has_icon(theme, std::string(platform::kIconName).c_str()) != FALSE);
    });
    EXPECT_TRUE(icon.get_future().get()) << "the icon the entry names is in the user's icon theme";

    const std::vector<std::vector<std::string>> openers = {{"xdg-open"}, {"gio", "open"}};
    for (const auto& opener : openers) {
      const std::string link = "brisel-work://auth/callback?grant=from-" + opener.front() + "&state=s";
      auto argv = opener;
      argv.push_back(link);
      EXPECT_EQ(run_program(argv), 0) << opener.front();
      EXPECT_TRUE(wait_for([&] { return launches->received(link); }, 20s)) << opener.front();
    }
  });
}

}  // namespace
}  // namespace brisel::test

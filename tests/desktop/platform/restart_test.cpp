// A restart on the GTK backend starts the program again by its stable path and without the
// links of the first launch: a sign-in callback link is handled once, never again. It hands
// on the environment the first launch was started with: not the rendering variables the
// program set for itself (which would pass for the user's own, and go on to every program it
// opens), but every variable the user did set.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/app_context.hpp"
#include "gtk_harness.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/rendering.hpp"
#include "shell/run.hpp"

extern char** environ;

namespace brisel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProbe = "BRISEL_RESTART_PROBE";
constexpr const char* kCallback = "brisel-work://auth/callback?grant=g%2F1&state=s";

void append(const std::string& line) {
  std::ofstream(std::getenv(kProbe), std::ios::app) << line << "\n";
}

// Runs only as the child of the tests below, twice: once as started, then once more as
// the restart started it. Each run writes its arguments and the links it was handed to
// the probe file; the first asks for the restart once its links have arrived.
TEST(RestartChild, RunsAndRestarts) {
  if (std::getenv(kProbe) == nullptr) GTEST_SKIP() << "run by the Restart tests";
  const bool first = !fs::exists(std::string(std::getenv(kProbe)));
  std::ifstream cmdline("/proc/self/cmdline");
  std::string args_line = "args";
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) {
    args.push_back(arg);
    args_line += " " + arg;
  }
  append(args_line);
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(name) + "=" + (value != nullptr ? value : "(unset)");
  };
  append("env " + variable("GDK_GL") + " " + variable("GTK_OVERLAY_SCROLLING"));
  // As run() does before the window: software rendering, classic scrollbars.
  platform::gtk::prepare_process_rendering(platform::RenderingChoice{});

  platform::AppBuilder builder;
  builder.application_id(unique_app_id(first ? "restart-first" : "restart-second"))
      .data_dir(temp_dir("restart"))
      .deep_link_receiver(config::app_context().deep_link_schemes)
      .setup([first](const platform::AppHandle& app) -> std::expected<void, std::string> {
        app.on_deep_links([](const platform::AppHandle&, std::vector<std::string> links) {
          for (const auto& link : links) append("link " + link);
        });
        // Posted twice so that it runs after the links this launch was started with.
        app.post_main([app, first] {
          app.post_main([app, first] {
            if (first)
              app.restart();
            else
              app.exit(0);
          });
        });
        return {};
      });
  platform::gtk::GtkOptions options;
  options.handle_signals = false;
  options.watch_sleep = false;
  const int status = run_and_restart(std::move(builder), std::move(options), args);
  std::fflush(stdout);
  std::_Exit(first ? 90 : status);  // the first run never gets here unless the restart failed
}

struct Child {
  std::vector<std::string> lines;
  int status = -1;
};

Child run_child(const fs::path& program, const fs::path& probe, const fs::path& data_home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("GDK_GL=") &&
        !entry.starts_with("GTK_OVERLAY_SCROLLING="))
      env.push_back(entry);
  }
  // The user's own choice of one of the two; the other is left to the program.
  env.push_back("GTK_OVERLAY_SCROLLING=1");
  env.push_back(std::string(kProbe) + "=" + probe.string());
  env.push_back("XDG_DATA_HOME=" + data_home.string());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = program.string();
  std::string filter = "--gtest_filter=RestartChild.RunsAndRestarts";
  std::string link = kCallback;
  std::string kept = "--brisel-kept-argument";
  std::vector<char*> argv = {self.data(), filter.data(), link.data(), kept.data(), nullptr};
  Child child;
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return child;
  int status = 0;
  // The restart keeps the process: one wait covers both runs.
  if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(probe);
  for (std::string line; std::getline(in, line);) child.lines.push_back(line);
  return child;
}

std::vector<std::string> expected_lines(const fs::path& first, const fs::path& second) {
  const std::string filter = " --gtest_filter=RestartChild.RunsAndRestarts";
  const std::string started_with = "env GDK_GL=(unset) GTK_OVERLAY_SCROLLING=1";
  return {"args " + first.string() + filter + " " + kCallback + " --brisel-kept-argument", started_with,
          std::string("link ") + kCallback, "args " + second.string() + filter + " --brisel-kept-argument",
          started_with};
}

TEST(Restart, StartsTheRealPathAgainWithoutTheFirstLaunchLinks) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kProbe) != nullptr) GTEST_SKIP();
  const fs::path dir = temp_dir("restart-plain");
  fs::remove(dir / "probe");
  const fs::path self = fs::canonical("/proc/self/exe");
  const auto child = run_child(self, dir / "probe", dir / "data");
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.lines, expected_lines(self, self));
}

// Installed as the updater installs versions side by side: the restart goes through the
// "current" link, which an update moves to the new version.
TEST(Restart, AnInstalledVersionStartsAgainThroughTheCurrentLink) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kProbe) != nullptr) GTEST_SKIP();
  const fs::path dir = temp_dir("restart-installed");
  fs::remove_all(dir / "data");
  fs::remove(dir / "probe");
  const fs::path app_data = dir / "data" / "com.brisellabs.work";
  fs::create_directories(app_data / "versions" / "0.1.6");
  const fs::path installed = app_data / "versions" / "0.1.6" / "brisel-work-desktop";
  std::error_code ec;
  fs::create_hard_link(fs::canonical("/proc/self/exe"), installed, ec);
  if (ec) fs::copy_file(fs::canonical("/proc/self/exe"), installed);
  fs::create_directory_symlink("versions/0.1.6", app_data / "current");
  const auto child = run_child(installed, dir / "probe", dir / "data");
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.lines, expected_lines(installed, app_data / "current" / "brisel-work-desktop"));
}

}  // namespace
}  // namespace brisel::test

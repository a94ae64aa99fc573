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
#include <sstream>
#include <string>
#include <vector>

#include "../platform/gtk_harness.hpp"
#include "config/app_context.hpp"
#include "platform/desktop_entry.hpp"
#include "support/temp_dir.hpp"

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

// The value of one key of a desktop entry's text; empty when it has none.
std::string entry_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return {};
}

// WM_CLASS of a realised window: its instance and class names.
std::pair<std::string, std::string> window_class(GtkWidget* window) {
  GdkAtom type = nullptr;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const gboolean got = gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern_static_string("WM_CLASS"),
                                        GDK_NONE, 0, 1024, FALSE, &type, &format, &length, &data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (got == FALSE || data == nullptr) return {};
  const std::string both(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  const auto split = both.find('\0');
  if (split == std::string::npos) return {both, {}};
  std::string second = both.substr(split + 1);
  if (const auto end = second.find('\0'); end != std::string::npos) second.resize(end);
  return {both.substr(0, split), second};
}

// Docks match a window to its launcher (and its badge) by the window's class: both desktop
// entries, the one shipped and the one written for the user, name the class the windows carry.
TEST(DesktopEntryLaunch, TheWindowsClassIsTheOneTheEntriesName) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto shipped_path =
      std::filesystem::path(BRISEL_SOURCE_DIR) / "data" / std::string(platform::kDesktopEntryName);
  const auto shipped = read_file(shipped_path);
  EXPECT_EQ(run_program({"desktop-file-validate", shipped_path.string()}), 0);
  const auto written = platform::desktop_entry_text(BRISEL_PRODUCT_EXECUTABLE);
  ASSERT_TRUE(written);
  EXPECT_EQ(entry_value(shipped, "StartupWMClass"), "com.brisellabs.work");
  EXPECT_EQ(entry_value(*written, "StartupWMClass"), "com.brisellabs.work");

  auto recorder = std::make_shared<Recorder>();
  run_gtk_app(with_main_window(recording_builder(recorder, "window-class"), recorder, "about:blank", "about:"),
              recording_options(recorder, "window-class"), [&](const platform::AppHandle& app) {
                std::promise<std::vector<std::pair<std::string, std::string>>> classes;
                app.post_main([&classes] {
                  std::vector<std::pair<std::string, std::string>> found;
                  GList* toplevels = gtk_window_list_toplevels();
                  for (GList* l = toplevels; l != nullptr; l = l->next) {
                    auto* window = GTK_WIDGET(l->data);
                    if (gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_TOPLEVEL) continue;
                    gtk_widget_realize(window);
                    found.push_back(window_class(window));
                  }
                  g_list_free(toplevels);
                  classes.set_value(std::move(found));
                });
                const auto found = classes.get_future().get();
                ASSERT_FALSE(found.empty());
                for (const auto& [instance, klass] : found) {
                  EXPECT_EQ(klass, entry_value(shipped, "StartupWMClass")) << instance;
                }
              });
}

}  // namespace
}  // namespace brisel::test

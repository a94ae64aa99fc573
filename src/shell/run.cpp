#include "shell/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "platform/app.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "shell/application.hpp"
#include "shell/run_events.hpp"

namespace brisel {

namespace {

// Starts this program again with the arguments it was started with; returns only when
// that fails.
void restart_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::perror("brisel-work: restart failed");
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  platform::gtk::GtkOptions options;
  if (auto data = platform::default_data_dir()) options.web_data_dir = *data / "webkit";
  shell::ShellOptions shell_options;
  shell_options.make_tray = platform::gtk::make_status_tray;
  auto builder = shell::make_application(std::move(shell_options));
  // Links of the scheme reach a program through its desktop entry; keep the per-user one
  // pointing at this executable. Only the running copy does this: plugin setup steps never
  // run in a copy that handed its arguments over.
  builder.plugin({"deep-link-registration", {}, [](const platform::AppHandle&) -> std::expected<void, std::string> {
                    std::error_code ec;
                    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
                    const auto paths = platform::user_desktop_entry_paths();
                    if (!ec && paths) {
                      if (auto done = platform::install_desktop_entry(executable, *paths, config::kUrlScheme); !done)
                        std::fprintf(stderr, "brisel-work: desktop entry not installed: %s\n", done.error().c_str());
                    }
                    return {};
                  }});
  auto built = builder.build(platform::gtk::make_backend(std::move(options)));
  if (!built) {
    std::fprintf(stderr, "error while building Brisel Work desktop app: %s\n", built.error().message.c_str());
    return 1;
  }
  const int status = built->run(shell::handle_run_event, args);
  if (built->restart_requested()) restart_process(std::move(args));
  return status;
}

}  // namespace brisel

#include "shell/run.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "config/app_context.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/rendering.hpp"
#include "platform/restart.hpp"
#include "shell/application.hpp"
#include "shell/run_events.hpp"
#include "support/allocator.hpp"

namespace brisel {

int run_and_restart(platform::AppBuilder builder, platform::gtk::GtkOptions options, std::vector<std::string> args) {
  auto built = builder.build(platform::gtk::make_backend(std::move(options)));
  if (!built) {
    std::fprintf(stderr, "error while building Brisel Work desktop app: %s\n", built.error().message.c_str());
    return 1;
  }
  const int status = built->run(shell::handle_run_event, args);
  if (built->restart_requested()) {
    const std::string failure = platform::restart_process(args, config::app_context().deep_link_schemes);
    std::fprintf(stderr, "brisel-work: restart failed: %s\n", failure.c_str());
  }
  return status;
}

int run(int argc, char** argv) {
  // Answered before anything opens a display: packaging scripts and support ask it anywhere.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n", std::string(config::kProductName).c_str(), std::string(config::kAppVersion).c_str());
    return 0;
  }
  // Before any thread starts: arenas made earlier would stay.
  support::limit_allocator_arenas();
  // It may set the environment, which is safe only while this is the one thread.
  const auto rendering = platform::detect_rendering();
  platform::gtk::prepare_process_rendering(rendering);
  platform::gtk::GtkOptions options;
  options.rendering = rendering.policy;
  options.smooth_scrolling = rendering.smooth_scrolling;
  options.gtk_scrollbars = rendering.classic_scrollbars;
  if (auto data = platform::default_data_dir()) options.web_data_dir = *data / "webkit";
  shell::ShellOptions shell_options;
  shell_options.make_tray = platform::gtk::make_status_tray;
  shell_options.rendering = rendering;
  return run_and_restart(shell::make_application(std::move(shell_options)), std::move(options),
                         std::vector<std::string>(argv, argv + argc));
}

}  // namespace brisel

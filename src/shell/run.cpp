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
#include "tray/updates.hpp"
#include "updater/app_updater.hpp"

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

namespace {

void print_usage(std::FILE* to) {
  const std::string scheme(config::kUrlScheme);
  std::fprintf(to,
               "Usage: brisel_work_desktop [LINK]\n"
               "Messages and calls of your %s team on the desktop.\n"
               "\n"
               "  LINK       a %s: link to open (a running copy is handed it)\n"
               "  --help     show this help and exit\n"
               "  --version  show the version and exit\n",
               std::string(config::kProductName).c_str(), scheme.c_str());
}

}  // namespace

int run(int argc, char** argv) {
  // Options are answered, or refused, before anything opens a display or hands the start
  // over to a running copy: packaging scripts and support ask for the version anywhere, and
  // a mistyped option must not start the application silently.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", std::string(config::kProductName).c_str(), std::string(config::kAppVersion).c_str());
      return 0;
    }
    if (arg.starts_with('-')) {
      std::fprintf(stderr, "brisel_work_desktop: unknown option '%s'\n\n", argv[i]);
      print_usage(stderr);
      return 2;
    }
  }
  platform::keep_start_environment();
  std::vector<std::string> args(argv, argv + argc);
  // The trial of a version just installed is judged before anything that can fail at start
  // (the display, the web engine, the window): a start that fails there counts against it.
  std::optional<updater::LaunchTrial> trial;
  if (const auto root = updater::launch_install_root()) {
    const updater::Layout layout{*root};
    trial = updater::begin_launch(layout, config::kAppVersion);
    if (tray::leaves_for_current(*trial)) {
      // What `current` names now starts in this one's place, with the same arguments: the
      // links among them were not handled.
      std::fprintf(stderr, "brisel-work: %s %s did not get through its first start; starting the version installed\n",
                   std::string(config::kProductName).c_str(), std::string(config::kAppVersion).c_str());
      args.front() = updater::installed_program(layout).string();
      const std::string failure = platform::start_in_place(std::move(args));
      std::fprintf(stderr, "brisel-work: could not start the installed version: %s\n", failure.c_str());
      return 1;
    }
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
  shell_options.session_bus_available = platform::gtk::session_bus_reachable;
  shell_options.rendering = rendering;
  shell_options.launch_trial = std::move(trial);
  return run_and_restart(shell::make_application(std::move(shell_options)), std::move(options), std::move(args));
}

}  // namespace brisel

#include "shell/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "shell/app_builder.hpp"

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
  auto built = make_app_builder().build(platform::gtk::make_backend(std::move(options)));
  if (!built) {
    std::fprintf(stderr, "error while building Brisel Work desktop app: %s\n", built.error().message.c_str());
    return 1;
  }
  const int status = built->run(on_run_event, args);
  if (built->restart_requested()) restart_process(std::move(args));
  return status;
}

}  // namespace brisel

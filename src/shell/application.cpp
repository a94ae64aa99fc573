#include "shell/application.hpp"

#include "shell/app_builder.hpp"
#include "shell/page_commands.hpp"
#include "shell/page_recovery.hpp"
#include "shell/sign_in.hpp"

namespace brisel::shell {

platform::AppBuilder make_application(ShellOptions options) {
  auto builder = make_app_builder();
  builder
      .on_page_command([](const platform::AppHandle& app, platform::CommandCall call, platform::Reply reply) {
        return dispatch_page_command(app, std::move(call), std::move(reply));
      })
      .on_page_load([](const platform::AppHandle& app, const platform::PageLoad& load) {
        on_page_load(app, load);
        if (auto recovery = app.state<MainPageRecovery>()) recovery->on_page_load(app, load);
      })
      // Replaces the window-only setup of make_app_builder (which the platform tests use):
      // the services must be managed before the window exists.
      .setup(
          [options = std::move(options)](const platform::AppHandle& app) { return setup_application(app, options); });
  return builder;
}

}  // namespace brisel::shell

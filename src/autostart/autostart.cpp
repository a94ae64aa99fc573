#include "autostart/autostart.hpp"

#include <system_error>

#include "platform/desktop_entry.hpp"
#include "updater/install.hpp"

namespace brisel::autostart {

AutostartState is_enabled(const platform::AppHandle& app) {
  auto items = app.state<platform::LoginItems>();
  if (!items) return AutostartState::Unknown;
  const auto enabled = items->is_enabled();
  if (!enabled) return AutostartState::Unknown;
  return *enabled ? AutostartState::Enabled : AutostartState::Disabled;
}

AutostartState set_enabled(const platform::AppHandle& app, bool enabled) {
  auto items = app.state<platform::LoginItems>();
  if (!items) return AutostartState::Unknown;
  const auto changed = enabled ? items->enable() : items->disable();
  if (!changed) return AutostartState::Unknown;
  return is_enabled(app);
}

std::filesystem::path program_to_start(const std::filesystem::path& executable, const std::filesystem::path& data_dir) {
  const updater::Layout layout{data_dir};
  std::error_code ec;
  const auto versions = std::filesystem::weakly_canonical(layout.versions(), ec);
  if (ec) return executable;
  const auto inside = executable.lexically_relative(versions);
  auto part = inside.begin();
  if (inside.empty() || part == inside.end() || *part == ".." || *part == ".") return executable;
  std::filesystem::path rest;
  for (++part; part != inside.end(); ++part) rest /= *part;
  if (rest != std::filesystem::path(updater::kProgramPath)) return executable;
  // Without the link (an installation cut short) the running file is what can start.
  if (!std::filesystem::exists(layout.current_program(), ec)) return executable;
  return layout.current_program();
}

std::shared_ptr<platform::LoginItems> user_login_items(std::optional<std::filesystem::path> data_dir) {
  return platform::make_xdg_autostart(platform::user_autostart_dir(),
                                      [data_dir = std::move(data_dir)]() -> std::optional<std::filesystem::path> {
                                        std::error_code ec;
                                        const auto executable = std::filesystem::canonical("/proc/self/exe", ec);
                                        if (ec) return std::nullopt;
                                        return data_dir ? program_to_start(executable, *data_dir) : executable;
                                      });
}

}  // namespace brisel::autostart

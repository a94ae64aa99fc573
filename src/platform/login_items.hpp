// Whether the desktop starts this program when the user logs in. The Linux form is an XDG
// autostart entry, "com.brisellabs.work.desktop" in $XDG_CONFIG_HOME/autostart.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/backend.hpp"

namespace brisel::platform {

// Managed once at start-up; every call may touch the disk and is made on the main thread.
class LoginItems {
 public:
  virtual ~LoginItems() = default;
  [[nodiscard]] virtual std::expected<bool, PlatformError> is_enabled() = 0;
  [[nodiscard]] virtual std::expected<void, PlatformError> enable() = 0;
  // Nothing to remove is success.
  [[nodiscard]] virtual std::expected<void, PlatformError> disable() = 0;
};

// The path the entry starts; none when it cannot be found.
using ProgramPathSource = std::function<std::optional<std::filesystem::path>()>;

// The autostart entry in `folder` (none: every call fails). It counts as enabled while it
// exists and neither hides itself ("Hidden=true") nor was switched off in the desktop's own
// settings ("X-GNOME-Autostart-enabled=false"); enabling writes it whole (atomically, the
// folder created when missing) and disabling removes it.
[[nodiscard]] std::shared_ptr<LoginItems> make_xdg_autostart(std::optional<std::filesystem::path> folder,
                                                             ProgramPathSource program);

}  // namespace brisel::platform

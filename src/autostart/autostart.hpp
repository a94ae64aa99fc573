// Start at login as the menu sees it: the login items of the platform read as one of three
// answers, and the path the desktop is to start at login.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/app.hpp"
#include "platform/login_items.hpp"

namespace brisel::autostart {

enum class AutostartState : std::uint8_t { Enabled = 0, Disabled = 1, Unknown = 2 };

// Unknown when no login items are managed or they answer with an error.
[[nodiscard]] AutostartState is_enabled(const platform::AppHandle& app);

// Enables or disables, then reads the state back (it is never assumed); Unknown when the
// change fails or no login items are managed.
[[nodiscard]] AutostartState set_enabled(const platform::AppHandle& app, bool enabled);

// The program to start at login for the running `executable`: an installed version
// (<data>/versions/<version>/bin/…) is started through the `current` link, which an update
// moves to the new version; any other executable is started where it is.
[[nodiscard]] std::filesystem::path program_to_start(const std::filesystem::path& executable,
                                                     const std::filesystem::path& data_dir);

// The product's login items: the XDG autostart entry of the user, starting this process's
// executable (/proc/self/exe) by the path program_to_start gives for `data_dir`.
[[nodiscard]] std::shared_ptr<platform::LoginItems> user_login_items(std::optional<std::filesystem::path> data_dir);

}  // namespace brisel::autostart

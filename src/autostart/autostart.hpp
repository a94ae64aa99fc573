// Start at login as the menu sees it: the login items of the platform read as one of three
// answers, and the product's login items.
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

// The product's login items: the XDG autostart entry of the user, starting this process's
// executable (/proc/self/exe) by its stable path: an installed version through its
// install's launcher (or the `current` link), which follows an update to the new version.
[[nodiscard]] std::shared_ptr<platform::LoginItems> user_login_items();

}  // namespace brisel::autostart

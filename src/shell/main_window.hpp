// The "main" window: built from its configuration entry, opening the web application's
// root, governed by the navigation hooks.
#pragma once

#include <expected>
#include <string>

#include "platform/app.hpp"

namespace brisel {

// The specification of the main window, hooks attached (each holds its own handle copy).
[[nodiscard]] platform::WindowSpec main_window_spec(const platform::AppHandle& app);

// Main thread only.
[[nodiscard]] std::expected<void, std::string> build_main_window(const platform::AppHandle& app);

}  // namespace brisel

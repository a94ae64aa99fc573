// The menu's two actions on the operating system rather than the service: "Start at Login"
// and "Open Diagnostics Folder". Both run on the main thread and block it for their few
// file operations.
#pragma once

#include <chrono>
#include <string_view>

#include "autostart/autostart.hpp"
#include "platform/app.hpp"

namespace brisel::tray {

inline constexpr std::string_view kStartAtLoginNotUpdatedTitle = "Start at Login not updated";
inline constexpr std::string_view kStartAtLoginNotUpdatedBody = "Brisel Work could not update the OS login setting.";
inline constexpr std::string_view kDiagnosticsUnavailableTitle = "Diagnostics unavailable";
inline constexpr std::string_view kDiagnosticsUnavailableBody = "Brisel Work could not resolve its diagnostics folder.";
inline constexpr std::string_view kDiagnosticsFolderTitle = "Diagnostics folder";
inline constexpr std::string_view kOpenThisFolder = "Open this folder: ";

// Managed optionally (tests shorten it): how long the opener may run before the person is
// told where the folder is. An opener that has not ended by then may never show it (one
// waiting on a file manager that hangs, or on a prompt nobody sees).
struct FolderOpenerTimings {
  std::chrono::milliseconds limit{std::chrono::seconds(5)};
};

// Switches start at login (an unknown state is switched on), marks the item with the state
// read back, and tells the user when that is not what was asked for. Without managed login
// items it only clears the mark.
void toggle_start_at_login(const platform::AppHandle& app);

// Posts the item's check mark (set only for Enabled) to the main thread; without the menu's
// handles nothing.
void sync_start_at_login_item(const platform::AppHandle& app, autostart::AutostartState state);

// Creates the diagnostics log's folder when missing and hands it to the system opener.
// Records "diagnostics.open_folder" or "diagnostics.open_folder_failed" with its reason; an
// unknown folder, an opener that cannot start, one that ends with a failure (told when it
// ends, on the main thread) and one still running after FolderOpenerTimings::limit are also
// told to the user, with the folder's path, once per opener. A click while an opener runs
// starts no other: it tells the path at once.
void open_diagnostics_folder(const platform::AppHandle& app);

}  // namespace brisel::tray

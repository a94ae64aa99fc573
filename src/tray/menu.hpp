// The status-bar icon and its menu: built once during start-up, its changing items kept in
// TrayHandles (managed state), every click turned into an action, and the desktop state
// written into the items on the main thread while the session scope that produced it is
// still current.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.hpp"
#include "auth/scope.hpp"
#include "platform/app.hpp"
#include "platform/tray.hpp"
#include "tray/labels.hpp"
#include "tray/updates.hpp"

namespace brisel::tray {

namespace ids {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kSummary = "summary";
inline constexpr std::string_view kDashboard = "dashboard";
inline constexpr std::string_view kMessages = "messages";
inline constexpr std::string_view kCalls = "calls";
inline constexpr std::string_view kInbox = "inbox";
inline constexpr std::string_view kTeamToday = "team_today";
inline constexpr std::string_view kSchedule = "schedule";
inline constexpr std::string_view kProfile = "profile";
inline constexpr std::string_view kStatusHeader = "status_header";
inline constexpr std::string_view kStatusOpen = "status_open";
inline constexpr std::string_view kStatusProtected = "status_protected";
inline constexpr std::string_view kStatusReachable = "status_reachable";
inline constexpr std::string_view kStatusOff = "status_off";
inline constexpr std::string_view kStatusClear = "status_clear";
inline constexpr std::string_view kStartAtLogin = "start_at_login";
inline constexpr std::string_view kRefresh = "refresh";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kAdvanced = "advanced";
inline constexpr std::string_view kOpenDiagnostics = "open_diagnostics";
inline constexpr std::string_view kSessionAction = "session_action";
inline constexpr std::string_view kQuit = "quit";
}  // namespace ids

inline constexpr std::string_view kTooltip = "Brisel Work";

// A value shared between the menu and the actions that read it, behind its own lock.
template <class T>
class LockedCell {
 public:
  explicit LockedCell(T value) : value_(std::move(value)) {}
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The items that change after start-up. Copies share the items and the cells.
struct TrayHandles {
  std::shared_ptr<platform::MenuItem> summary_item;
  std::shared_ptr<platform::MenuItem> messages_item;
  std::shared_ptr<platform::MenuItem> update_item;
  std::shared_ptr<UpdateActionCell> update_action_cell;
  std::shared_ptr<platform::MenuItem> start_at_login_item;
  std::shared_ptr<platform::MenuItem> session_action_item;
  std::shared_ptr<LockedCell<TraySessionAction>> session_action_cell;
  std::shared_ptr<platform::MenuItem> status_open_item;
  std::shared_ptr<platform::MenuItem> status_protected_item;
  std::shared_ptr<platform::MenuItem> status_reachable_item;
  std::shared_ptr<platform::MenuItem> status_off_item;
  std::shared_ptr<platform::MenuItem> status_clear_item;
};

// The update item and its cell as the update flow drives them.
[[nodiscard]] UpdateHandles update_handles(const TrayHandles& handles);

// The 27 top-level entries in order, as they stand before any desktop state is applied.
[[nodiscard]] std::vector<platform::MenuEntry> menu_entries(bool start_at_login);

// The page of the web application a place item opens; none for every other id.
[[nodiscard]] std::optional<std::string_view> place_path(std::string_view id);

// Builds the menu and the icon on `os`, manages TrayHandles and keeps the icon for the
// life of the application. Main thread only. An item, menu or icon the desktop refuses is an
// error; a desktop without a status-bar host (or no `os` at all) is not: it records
// "tray.unavailable" and the application runs without the icon until a host appears.
[[nodiscard]] std::expected<void, platform::PlatformError> build(const platform::AppHandle& app,
                                                                 std::shared_ptr<platform::StatusTray> os);

// Writes the labels of `state` into the menu: posted to the main thread, carried out there
// under the session lock only while `scope` is still current. Without TrayHandles nothing.
void apply_state(const platform::AppHandle& app, std::shared_ptr<auth::AuthManager> auth, auth::AuthScope scope,
                 const auth::DesktopState& state);

// What a click on a menu item does (main thread).
void handle_menu_event(const platform::AppHandle& app, std::string_view id);

// Whether the status-bar icon can bring a hidden main window back now: a tray was built and
// a status-bar host shows it.
[[nodiscard]] bool icon_reachable(const platform::AppHandle& app);

// A left button released over the icon brings the main window forward; nothing else does.
void handle_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace brisel::tray

/*
 * Turns the id of a clicked menu item into the call that carries it out. run_item_action looks
 * among the four status items first, then compares the remaining ids, and its result tells whether
 * the id was one of these, not whether the action worked.
 */
#include "tray/item_actions.hpp"

#include <array>
#include <utility>

#include "autostart/autostart.hpp"
#include "tray/menu.hpp"
#include "tray/session_actions.hpp"
#include "tray/status_actions.hpp"
#include "tray/system_actions.hpp"

namespace brisel::tray {

namespace {

// The four presence items and the status key each sets on the service.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kStatusItems = {{
    {ids::kStatusOpen, "open"},
    {ids::kStatusProtected, "protected"},
    {ids::kStatusReachable, "reachable"},
    {ids::kStatusOff, "off"},
}};

}  // namespace

bool start_at_login_enabled(const platform::AppHandle& app) {
  return autostart::is_enabled(app) == autostart::AutostartState::Enabled;
}

bool run_item_action(const platform::AppHandle& app, std::string_view id) {
  for (const auto& [item, key] : kStatusItems) {
    if (id == item) {
      set_status_from_tray(app, key);
      return true;
    }
  }
  if (id == ids::kStatusClear) {
    clear_status_from_tray(app);
  } else if (id == ids::kSessionAction) {
    run_session_action(app);
  } else if (id == ids::kStartAtLogin) {
    toggle_start_at_login(app);
  } else if (id == ids::kOpenDiagnostics) {
    open_diagnostics_folder(app);
  } else if (id == ids::kUpdate) {
    // Without managed TrayHandles there is no update item to act through, so the click does
    // nothing, yet still counts as handled.
    if (auto handles = app.state<TrayHandles>()) run_update_action(app, update_handles(*handles));
  } else {
    return false;
  }
  return true;
}

}  // namespace brisel::tray

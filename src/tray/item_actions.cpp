#include "tray/item_actions.hpp"

#include <algorithm>
#include <array>

#include "tray/menu.hpp"

namespace brisel::tray {

bool start_at_login_enabled(const platform::AppHandle& /*app*/) {
  return false;
}

bool run_item_action(const platform::AppHandle& app, std::string_view id) {
  if (id == ids::kUpdate) {
    if (auto handles = app.state<TrayHandles>()) run_update_action(app, update_handles(*handles));
    return true;
  }
  // The other actions are not built yet: a click on one is taken and does nothing.
  static constexpr std::array kItems = {ids::kStatusOpen, ids::kStatusProtected, ids::kStatusReachable,
                                        ids::kStatusOff,  ids::kStatusClear,     ids::kStartAtLogin,
                                        ids::kUpdate,     ids::kOpenDiagnostics, ids::kSessionAction};
  return std::ranges::find(kItems, id) != kItems.end();
}

}  // namespace brisel::tray

// A status-bar icon without a desktop, for tests: the menu is kept as data. Tests click an
// item by id or send an icon event (both reach the handlers on the application's main
// thread) and read every item back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace brisel::platform::headless {

struct HeadlessTrayOptions {
  bool host_present = true;
  // Make create_menu or show_icon fail, as a desktop that refuses them would.
  bool fail_menu = false;
  bool fail_icon = false;
};

class HeadlessTray final : public StatusTray {
 public:
  explicit HeadlessTray(HeadlessTrayOptions options = {});

  // --- StatusTray ---
  [[nodiscard]] std::expected<std::shared_ptr<TrayMenu>, PlatformError> create_menu(
      const std::vector<MenuEntry>& entries) override;
  [[nodiscard]] std::expected<TrayPlacement, PlatformError> show_icon(const AppHandle& app, TrayIconSpec spec,
                                                                      std::shared_ptr<TrayMenu> menu) override;
  [[nodiscard]] bool host_present() const override;
  // A host that starts or goes away later (main thread or any).
  void set_host_present(bool present);

  // --- Test controls, from any thread but the main one; each waits until the main thread
  // has delivered the event (bounded by a limit only a main thread that hangs reaches). ---
  // A user's click: false when the icon is not shown, the id names no clickable item or the
  // item is disabled. A check item keeps its mark, as on the desktop backend: only the
  // application sets it.
  bool click(std::string_view id);
  bool icon_event(const TrayIconEvent& event);
  // The backend's report of how the icon's registration with a host stands.
  bool registration(const TrayRegistration& registration);

  // --- Read-back ---
  [[nodiscard]] bool shown() const;
  // The menu as it stands now (the icon's, or the last one created).
  [[nodiscard]] std::vector<MenuEntry> entries() const;
  [[nodiscard]] std::optional<MenuEntry> entry(std::string_view id) const;
  [[nodiscard]] std::string tooltip() const;
  [[nodiscard]] std::string icon_name() const;
  [[nodiscard]] bool menu_on_left_click() const;

  class Menu;

 private:
  bool deliver(std::function<void(const AppHandle&, const TrayIconSpec&)> event);

  HeadlessTrayOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Menu> menu_;
  std::optional<TrayIconSpec> spec_;
  std::weak_ptr<AppCore> app_;
};

}  // namespace brisel::platform::headless

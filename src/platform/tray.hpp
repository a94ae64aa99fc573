// The status-bar icon and its menu, as the application sees them: a menu built once from
// data, handles to the items that change later, and the icon that shows the menu and
// reports clicks. Every call is made on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/backend.hpp"

namespace brisel::platform {

enum class MenuEntryKind : std::uint8_t { Text, Check, Separator, Submenu };

// One entry of a menu as it is created; a submenu holds its own entries.
struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Text;
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
  std::vector<MenuEntry> children;

  [[nodiscard]] static MenuEntry item(std::string id, std::string text, bool enabled = true);
  [[nodiscard]] static MenuEntry check(std::string id, std::string text, bool enabled, bool checked);
  [[nodiscard]] static MenuEntry separator();
  [[nodiscard]] static MenuEntry submenu(std::string id, std::string text, std::vector<MenuEntry> children);

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// A built item. A value set from code is never reported as a click: only the user clicks,
// so applying a state cannot set off the action the state came from. A click never changes
// a check item's mark either: the mark shows what the application holds, which it sets.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  [[nodiscard]] virtual const std::string& id() const noexcept = 0;
  virtual void set_text(std::string_view text) = 0;
  virtual void set_enabled(bool enabled) = 0;
  // Ignored by items that are not check items.
  virtual void set_checked(bool checked) = 0;
};

// A built menu; its items are found by id (submenus included).
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  [[nodiscard]] virtual std::shared_ptr<MenuItem> item(std::string_view id) const = 0;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Up, Down };

struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// How the icon's registration with the desktop's status-bar host stands, reported each time
// it changes. While the icon is not registered, `reason` says why: "no_session_bus" (the bus
// did not answer), "no_status_notifier_host" (nothing shows status-bar icons yet) or
// "host_did_not_answer" (a host is there but has not taken the icon). `attempt` counts the
// tries so far; `retry_in` is the wait before the next one (zero: the next try waits for a
// host to appear).
struct TrayRegistration {
  bool registered = false;
  std::string_view reason;
  int attempt = 0;
  std::chrono::milliseconds retry_in{0};
};

using MenuEventHandler = std::function<void(const AppHandle&, std::string_view id)>;
using IconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;
using RegistrationHandler = std::function<void(const AppHandle&, const TrayRegistration&)>;

struct TrayIconSpec {
  std::string tooltip;
  // An icon of the desktop's icon theme; none shows the host's placeholder.
  std::string icon_name;
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event;
  IconEventHandler on_icon_event;
  RegistrationHandler on_registration;
};

// Whether a status-bar host shows the icon now. Without one the icon waits and appears when
// a host starts.
struct TrayPlacement {
  bool host_present = false;
};

class StatusTray {
 public:
  virtual ~StatusTray() = default;

  [[nodiscard]] virtual std::expected<std::shared_ptr<TrayMenu>, PlatformError> create_menu(
      const std::vector<MenuEntry>& entries) = 0;
  // Shows the icon with the menu; once per tray. Handlers run on the main thread and
  // receive the application of `app` while it lives (the tray keeps no reference to it).
  [[nodiscard]] virtual std::expected<TrayPlacement, PlatformError> show_icon(const AppHandle& app, TrayIconSpec spec,
                                                                              std::shared_ptr<TrayMenu> menu) = 0;
  // Whether a status-bar host would show the icon now: asked when the main window closes,
  // since hiding a window is only safe while the icon can bring it back.
  [[nodiscard]] virtual bool host_present() const = 0;
};

}  // namespace brisel::platform

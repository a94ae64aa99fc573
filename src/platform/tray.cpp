/*
 * Builds menu descriptions as plain values: each factory fills a MenuEntry in field order, moving
 * its strings in, and a submenu takes over its finished children.
 */
#include "platform/tray.hpp"

namespace brisel::platform {

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled) {
  return MenuEntry{MenuEntryKind::Text, std::move(id), std::move(text), enabled, false, {}};
}

MenuEntry MenuEntry::check(std::string id, std::string text, bool enabled, bool checked) {
  return MenuEntry{MenuEntryKind::Check, std::move(id), std::move(text), enabled, checked, {}};
}

MenuEntry MenuEntry::separator() {
  // Enabled stays true, the field's default, as submenu() also does.
  return MenuEntry{MenuEntryKind::Separator, {}, {}, true, false, {}};
}

MenuEntry MenuEntry::submenu(std::string id, std::string text, std::vector<MenuEntry> children) {
  return MenuEntry{MenuEntryKind::Submenu, std::move(id), std::move(text), true, false, std::move(children)};
}

}  // namespace brisel::platform

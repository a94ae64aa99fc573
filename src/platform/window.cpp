/*
 * Turns a configured window entry and a URL into a WindowSpec; fields the entry does not supply
 * keep their defaults.
 */
#include "platform/window.hpp"

namespace brisel::platform {

WindowSpec WindowSpec::from_entry(const config::WindowEntry& entry, std::string url) {
  WindowSpec spec;
  spec.label = entry.label;
  spec.title = entry.title;
  spec.width = entry.width;
  spec.height = entry.height;
  // Zero or a negative number leaves the minimum unset rather than passing it on as a size.
  if (entry.min_width > 0) spec.min_width = entry.min_width;
  if (entry.min_height > 0) spec.min_height = entry.min_height;
  spec.resizable = entry.resizable;
  spec.center = entry.center;
  spec.always_on_top = entry.always_on_top;
  spec.visible = entry.visible;
  spec.focus = entry.focus;
  spec.url = std::move(url);
  return spec;
}

}  // namespace brisel::platform

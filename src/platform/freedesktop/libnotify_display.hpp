// The desktop's notification server over D-Bus (freedesktop notifications), through libnotify.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/notification_display.hpp"

namespace brisel::platform::freedesktop {

struct LibnotifyOptions {
  std::string app_name;       // the notification's application name
  std::string desktop_entry;  // the "desktop-entry" hint: the desktop file's name without ".desktop"
  // The capability query waits this long for the server; a server that does not answer in
  // time counts as none.
  std::chrono::milliseconds query_timeout{std::chrono::seconds(3)};
  // Notifications with an action waiting for their first answer; beyond it the oldest are
  // forgotten.
  std::size_t max_waiting = 512;
};

// libnotify keeps process-wide state and is not thread-safe, so every libnotify call of the
// process (of every display made here) runs on one thread of its own, "brisel-notify",
// which iterates its own GLib main context: the server's answers (clicks and closes) are
// taken there and handed to the callbacks. Post callbacks run on that thread too. The
// thread lives until the process ends.
[[nodiscard]] std::shared_ptr<NotificationDisplay> make_libnotify_display(LibnotifyOptions options);

}  // namespace brisel::platform::freedesktop

// The desktop's notification server over D-Bus (freedesktop notifications), spoken with GDBus.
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
  // time counts as none. The query is made once for the process (every display shares it)
  // and its answer kept until the server's name changes owner on the bus. For as long after
  // a server went, questions (and so notifications) wait for the next one to take the name.
  std::chrono::milliseconds query_timeout{std::chrono::seconds(3)};
  // How long an answer to Notify is still taken. Callers stop waiting much earlier (a slow
  // server must not hold the next notification); a later success still tells them the
  // notification was shown, so it is not shown again.
  std::chrono::milliseconds answer_window{std::chrono::seconds(60)};
  // Notifications with an action waiting for their first answer; beyond it the oldest are
  // forgotten.
  std::size_t max_waiting = 512;
};

// Notify and CloseNotification go to the server that holds the name (its unique bus name),
// so that every id is known with the server that issued it; ids of a server that went or was
// replaced are forgotten, and a Notify out to a server that went is sent once more, to the
// next one.
//
// Every call is asynchronous and made from one thread of the process, "brisel-notify", which
// iterates its own GLib main context: the server's replies and signals (clicks and closes)
// are taken there and handed to the callbacks, which run on that thread. Nothing waits on
// the server, so a server that takes Notify and never answers holds nothing but its own
// notification. The thread lives until the process ends.
[[nodiscard]] std::shared_ptr<NotificationDisplay> make_libnotify_display(LibnotifyOptions options);

}  // namespace brisel::platform::freedesktop

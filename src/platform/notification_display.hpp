// The desktop's notification server, as the application sees it: ask it what it supports,
// post a notification to it and hear the user's first answer to a notification that offers
// one. Every call returns at once; results arrive through callbacks, on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.hpp"

namespace brisel::platform {

// What the server said about itself: its capability words ("body", "body-markup",
// "actions", ...).
struct NotificationServerInfo {
  std::vector<std::string> capabilities;

  [[nodiscard]] bool supports(std::string_view capability) const;
  friend bool operator==(const NotificationServerInfo&, const NotificationServerInfo&) = default;
};

// How strongly the server should present a notification (the "urgency" hint's byte).
enum class NotificationUrgency : std::uint8_t { Low = 0, Normal = 1, Critical = 2 };

struct SystemNotification {
  std::string summary;  // plain text
  std::string body;     // in the form the server expects (markup escaped where it reads markup); empty: none
  // One action, "default", titled "Open": activating the notification answers it.
  bool open_action = false;
  // Not empty: names the notification for withdraw(), and a later one with the same key takes
  // its place on the desktop.
  std::string key;
  // The "category" hint ("im.received", "call.incoming", ...); empty: none.
  std::string category;
  NotificationUrgency urgency = NotificationUrgency::Normal;
  // Two more, for a ringing call: "accept" titled "Answer" and "decline" titled "Reject",
  // so that the call can be answered from the notification itself (on a Wayland desktop
  // the notification is what is sure to be seen above the focused application).
  bool call_actions = false;

  friend bool operator==(const SystemNotification&, const SystemNotification&) = default;
};

// The user's first answer to a notification with an action.
enum class NotificationAnswer : std::uint8_t {
  Activated,  // the notification itself ("default")
  Action,     // another action button
  Accept,     // a call's "accept" button (Answer)
  Decline,    // a call's "decline" button (Reject)
  Reply,      // a text reply
  Dismissed,  // closed, by the user or the server
};

class NotificationDisplay {
 public:
  using ServerCallback = std::function<void(std::optional<NotificationServerInfo>)>;
  using PostCallback = std::function<void(std::expected<void, PlatformError>)>;
  using AnswerCallback = std::function<void(NotificationAnswer)>;

  virtual ~NotificationDisplay() = default;

  // `done` is called once with the server's capabilities, or with none when no server
  // answered within the backend's time-out. A callback the backend drops uncalled means the
  // same as none. The capabilities stay what they are while the same server runs: a backend
  // asks the server one question at a time for the whole process, keeps the answer until the
  // server changes (or a question failed), and answers every caller from it, so a burst of
  // notifications is never a burst of questions.
  virtual void query_server(ServerCallback done) = 0;

  // `posted` is called once: the server took the notification, or an error (a server that
  // has not answered by the backend's answer window counts as one). Callers that cannot wait
  // that long stop waiting earlier and may still hear a late success. With the open
  // action, `answered` is called at most once, with the first answer; a backend may forget
  // the oldest unanswered notifications, and forgets those of a server that was replaced
  // (their callbacks are dropped uncalled).
  virtual void post(SystemNotification notification, PostCallback posted, AnswerCallback answered) = 0;

  // Takes the notification posted last with this key off the desktop, once the server has
  // taken it (one still on its way is withdrawn when it arrives). Nothing when none has it.
  virtual void withdraw(std::string key) = 0;

  // `appeared` is called, on any thread, each time a server takes the name: one that starts
  // after the last went away, or one that replaces it. What the server gave ids to before
  // is forgotten by then: nothing of it is closed, replaced or answered on the new one.
  // Backends without a server to follow never call it.
  virtual void set_server_listener(std::function<void()> appeared) { (void)appeared; }
};

}  // namespace brisel::platform

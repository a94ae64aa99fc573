// The menu's presence items: "Open", "Protected", "Reachable" and "Off" set the user's
// status override on the service, "Clear Override" removes it. The clicks set no check
// mark: the marks follow the desktop state that the reconcile after every write applies.
//
// The newest choice wins. Writes go out one at a time in click order; a click made while a
// write is out waits as the next choice, and a later click takes its place, so that the
// service ends with what the person chose last however slowly it answers. A write that a
// newer click has overtaken is neither told nor followed by a reconcile of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::tray {

inline constexpr std::string_view kStatusNotUpdatedTitle = "Status not updated";

// A status key, or none for "Clear Override".
using StatusChoice = std::optional<std::string>;

// The choices waiting for the one writer task (managed state, made at the first click).
class StatusWrites {
 public:
  // Makes `choice` the next one to write, in place of any still waiting. True when no
  // writer is running: the caller starts one, which owns the queue until take() ends it.
  [[nodiscard]] bool offer(StatusChoice choice);
  // The next choice for the running writer; none ends the writer.
  [[nodiscard]] std::optional<StatusChoice> take();
  // A newer click is waiting: what the writer learned of an older write is out of date.
  [[nodiscard]] bool newer_waiting() const;
  // A writer that ends without take() saying so (an exception) hands the queue back.
  void abandon();

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::optional<StatusChoice> next_;
};

// Main thread. Each queues the choice and, when no write is out, spawns the writer task;
// without a managed AuthManager the click does nothing.
void set_status_from_tray(const platform::AppHandle& app, std::string_view status_key);
void clear_status_from_tray(const platform::AppHandle& app);

// The body of the notification for a failed write; none for a written one.
[[nodiscard]] std::optional<std::string_view> status_write_failure_text(auth::StatusWriteOutcome outcome) noexcept;

// One notification ("Status not updated") for a failed write; nothing for a written one.
void report_status_write(const platform::AppHandle& app, auth::StatusWriteOutcome outcome);

// Whether `state` shows `choice` taken: the chosen status set by hand, or no override for a
// clear.
[[nodiscard]] bool state_holds(const auth::DesktopState& state, const StatusChoice& choice);

// The writer: writes the queued choices in turn; after the newest one, reports and asks for
// a reconcile (trigger "manual"). A write that failed or went unanswered is first checked
// against a fresh desktop state: one the service holds is not told as failed.
[[nodiscard]] boost::asio::awaitable<void> write_status(platform::AppHandle app,
                                                        std::shared_ptr<auth::AuthManager> auth,
                                                        std::shared_ptr<StatusWrites> writes);

}  // namespace brisel::tray

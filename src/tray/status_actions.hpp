// The menu's presence items: "Open", "Protected", "Reachable" and "Off" set the user's
// status override on the service, "Clear Override" removes it. The clicks set no check
// mark: the marks follow the desktop state that the reconcile after every write applies.
//
// The newest choice wins. Writes go out one at a time in click order; a click made while a
// write is out waits as the next choice, and a later click takes its place, so that the
// service ends with what the person chose last however slowly it answers. A write that a
// newer click has overtaken is neither told nor followed by a reconcile of its own.
//
// A write the service has not answered within the client's time is told as such and no
// longer holds up the next choice, but its request keeps listening: a service may still
// carry it out after a newer write. When such a write ends, the service's state is read
// again, and a newest choice that had landed and is no longer what the service holds is
// written once more.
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
  // What the writer does next: write a choice, or (after a write it stopped waiting for
  // ended) read the service's state and see whether the newest choice still holds.
  struct Job {
    bool recheck = false;
    StatusChoice choice;
    std::uint64_t number = 0;  // of the click; a choice written again keeps its number
  };

  // Makes `choice` the next one to write, in place of any still waiting. True when no
  // writer is running: the caller starts one, which owns the queue until take() ends it.
  [[nodiscard]] bool offer(StatusChoice choice);
  // The next job for the running writer; none ends the writer. Waiting choices come first.
  [[nodiscard]] std::optional<Job> take();
  // A newer click is waiting: what the writer learned of an older write is out of date.
  [[nodiscard]] bool newer_waiting() const;
  // The service carried out the write of click `number`; marks the newest choice as landed
  // when that click is still the newest.
  void landed(std::uint64_t number);
  // A write that the writer stopped waiting for has ended. True when no writer is running:
  // the caller starts one.
  [[nodiscard]] bool late_write_ended();
  // For a recheck: when the newest choice had landed and `state` shows another status, queues
  // that choice again and says so. Nothing when a newer choice waits anyway.
  [[nodiscard]] bool resend_if_overridden(const auth::DesktopState& state);
  // A writer that ends without take() saying so (an exception) hands the queue back.
  void abandon();

 private:
  mutable std::mutex mutex_;
  bool running_ = false;
  std::optional<StatusChoice> next_;
  std::uint64_t clicks_ = 0;
  StatusChoice newest_;
  bool newest_landed_ = false;
  bool recheck_ = false;
};

// Main thread. Each queues the choice and, when no write is out, spawns the writer task;
// without a managed AuthManager the click does nothing.
void set_status_from_tray(const platform::AppHandle& app, std::string_view status_key);
void clear_status_from_tray(const platform::AppHandle& app);

// The body of the notification for a failed write; none for a written one.
[[nodiscard]] std::optional<std::string_view> status_write_failure_text(auth::StatusWriteOutcome outcome) noexcept;

// One notification ("Status not updated") for a failed write, a refusal also recorded with
// its HTTP status; nothing for a written one.
void report_status_write(const platform::AppHandle& app, const auth::StatusWriteResult& result);
void report_status_write(const platform::AppHandle& app, auth::StatusWriteOutcome outcome);

// Whether `state` shows `choice` taken: the chosen status set by hand, or no override for a
// clear.
[[nodiscard]] bool state_holds(const auth::DesktopState& state, const StatusChoice& choice);

// The writer: writes the queued choices in turn, waiting for each at most the client's
// answer limit; after the newest one, reports and asks for a reconcile (trigger "manual").
// A write whose outcome is unsure (no answer in time, an answer lost) is first checked
// against a fresh desktop state: one the service holds is not told as failed. A write the
// person's own sign-out cut short is not told.
[[nodiscard]] boost::asio::awaitable<void> write_status(platform::AppHandle app,
                                                        std::shared_ptr<auth::AuthManager> auth,
                                                        std::shared_ptr<StatusWrites> writes);

}  // namespace brisel::tray

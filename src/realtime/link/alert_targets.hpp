// Where the link hands the messages it receives: the notification display and its
// sound-ownership flag, the lease ledger and the catch-up of missed notifications. Managed by
// the application's setup; a member left empty (or no AlertTargets managed at all) turns its
// step into a no-op, as a service that is not managed does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "notifications/native.hpp"
#include "platform/app.hpp"
#include "realtime/protocol.hpp"

namespace brisel::auth {
class AuthManager;
}

namespace brisel::realtime {

// The result of one catch-up run; callers act only on SignedOut.
enum class CatchUpOutcome : std::uint8_t { SignedOut = 0, Transient = 1, Completed = 2 };

struct AlertTargets {
  // ---- the notification manager: present when `show` is set
  std::function<boost::asio::awaitable<bool>(platform::AppHandle, notifications::DesktopNotification)> show;
  std::function<bool()> sound_ownership;
  std::function<void(bool)> set_sound_ownership;
  std::function<void(const platform::AppHandle&, std::string_view trigger)> reopen_display;
  std::function<bool(std::string_view lease_id)> accept_lease;
  std::function<bool(std::string_view notification_id)> is_audio_seen;
  std::function<void(std::string notification_id)> record_audio_seen;

  // ---- the catch-up of missed notifications, bounded in time by its owner
  std::function<boost::asio::awaitable<CatchUpOutcome>(platform::AppHandle, std::shared_ptr<auth::AuthManager>)>
      catch_up;

  [[nodiscard]] bool has_notification_manager() const noexcept { return static_cast<bool>(show); }
};

}  // namespace brisel::realtime

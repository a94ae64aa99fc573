// Why a desktop-state reconcile was asked for. The code travels through the coordinator's
// decisions; the word is what diagnostics record in their "trigger" field.
#pragma once

#include <cstdint>
#include <string_view>

namespace brisel::state {

enum class ReconcileTrigger : std::uint8_t {
  Startup = 0,
  Authority = 1,
  Connected = 2,
  Recovery = 3,
  Event = 4,
  Boundary = 5,
  Manual = 6,
  Trailing = 7,
  Retry = 8,
  OfflineFallback = 9,
};

[[nodiscard]] constexpr std::uint8_t trigger_code(ReconcileTrigger trigger) noexcept {
  return static_cast<std::uint8_t>(trigger);
}

// "startup" … "offline_fallback"; a code outside the list (a value cast from a newer
// sender) reads "other" so that a record never carries an unnamed number.
[[nodiscard]] std::string_view trigger_word(ReconcileTrigger trigger) noexcept;

}  // namespace brisel::state

/*
 * Maps a trigger to its diagnostic word by using the numeric code as a table index.
 */
#include "state/reconcile_trigger.hpp"

#include <array>

namespace brisel::state {

std::string_view trigger_word(ReconcileTrigger trigger) noexcept {
  // Order must match the enum's codes: Retry is 8, so "retry" sits at index 8.
  static constexpr std::array<std::string_view, 10> kWords = {
      "startup",  "authority", "connected", "recovery", "event",
      "boundary", "manual",    "trailing",  "retry",    "offline_fallback",
  };
  const auto code = trigger_code(trigger);
  return code < kWords.size() ? kWords[code] : std::string_view("other");
}

}  // namespace brisel::state

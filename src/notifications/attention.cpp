/*
 * Keeps focus, active conversation and last interaction behind one mutex, so a snapshot never
 * mixes two updates. Focus changes and page reports feed the same interaction time.
 */
#include "notifications/attention.hpp"

#include "support/text.hpp"

namespace brisel::notifications {

void DesktopAttention::set_focused(bool focused, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
  if (focused) last_interaction_ = now;
}

bool DesktopAttention::report_renderer(std::optional<std::string> active_conversation_id,
                                       std::optional<Clock::duration> interacted_ago, Clock::time_point now) {
  if (active_conversation_id && !support::is_hyphenated_uuid(*active_conversation_id)) return false;
  std::lock_guard lock(mutex_);
  active_conversation_id_ = std::move(active_conversation_id);
  if (interacted_ago) {
    // A negative age counts as zero, so a report cannot place an interaction after `now`.
    const auto ago = *interacted_ago < Clock::duration::zero() ? Clock::duration::zero() : *interacted_ago;
    // now - ago would fall before the clock's earliest instant: take now.
    const auto at = now < Clock::time_point::min() + ago ? now : now - ago;
    // With an interaction stored at 100 s, a report at 105 s of one 10 s ago gives 95 s and
    // changes nothing.
    if (!last_interaction_ || *last_interaction_ < at) last_interaction_ = at;
  }
  return true;
}

AttentionSnapshot DesktopAttention::snapshot(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  AttentionSnapshot out{active_conversation_id_, std::nullopt, focused_};
  // An interaction stamped later than `now` reads as zero ago, not as a negative age.
  if (last_interaction_)
    out.interacted_ago = *last_interaction_ > now ? Clock::duration::zero() : now - *last_interaction_;
  return out;
}

}  // namespace brisel::notifications

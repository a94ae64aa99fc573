/*
 * Adapts sound lease answers and attention snapshots to the wire module's text builders, keeping
 * no state of its own.
 */
#include "notifications/ownership.hpp"

namespace brisel::notifications::ownership {

std::string ack_command(const wire::SoundAssignment& assignment, std::string_view outcome,
                        const std::optional<std::string>& reason, std::uint64_t sequence) {
  return wire::sound_ack_text(assignment, outcome, reason, sequence);
}

std::string attention_command(const AttentionSnapshot& snapshot) {
  std::optional<std::chrono::nanoseconds> ago;
  // An absent interaction time stays absent, so it is not mistaken for zero, an interaction just
  // now.
  if (snapshot.interacted_ago) ago = std::chrono::duration_cast<std::chrono::nanoseconds>(*snapshot.interacted_ago);
  return wire::attention_text({snapshot.active_conversation_id, ago, snapshot.focused});
}

}  // namespace brisel::notifications::ownership

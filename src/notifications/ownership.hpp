// The two texts that tell the service about this device's sound duties: the answer to a
// sound lease and the attention report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notifications/attention.hpp"
#include "realtime/protocol.hpp"

namespace brisel::notifications::ownership {

[[nodiscard]] std::string ack_command(const realtime::SoundAssignment& assignment, std::string_view outcome,
                                      const std::optional<std::string>& reason, std::uint64_t sequence);

[[nodiscard]] std::string attention_command(const AttentionSnapshot& snapshot);

}  // namespace brisel::notifications::ownership

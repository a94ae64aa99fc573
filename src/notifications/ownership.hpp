// This device's sound duties towards the service: the sound leases it took, the answer to
// a sound lease and the attention report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notifications/attention.hpp"
#include "notifications/bounded_ids.hpp"
#include "wire/records.hpp"

namespace brisel::notifications {

// The sound leases taken in this process (the newest 512), so that a lease the service
// sends again is not played twice.
class LeaseLedger {
 public:
  static constexpr std::size_t kCapacity = 512;

  // True the first time a lease id is seen; false when it is held.
  [[nodiscard]] bool accept(std::string_view lease_id) { return ids_.insert(lease_id); }
  [[nodiscard]] const BoundedIds& ids() const noexcept { return ids_; }

 private:
  BoundedIds ids_{kCapacity};
};

}  // namespace brisel::notifications

namespace brisel::notifications::ownership {

[[nodiscard]] std::string ack_command(const wire::SoundAssignment& assignment, std::string_view outcome,
                                      const std::optional<std::string>& reason, std::uint64_t sequence);

[[nodiscard]] std::string attention_command(const AttentionSnapshot& snapshot);

}  // namespace brisel::notifications::ownership

/*
 * Pins the exact JSON text of the attention and sound acknowledgement commands, so key order and
 * omitted members count as much as values.
 */
#include "notifications/ownership.hpp"

#include <gtest/gtest.h>

namespace brisel::notifications {
namespace {

using namespace std::chrono_literals;

TEST(Ownership, AttentionCommandCarriesTheSnapshot) {
  DesktopAttention attention;
  // A fixed time point keeps the computed age independent of the real clock.
  const auto now = DesktopAttention::Clock::time_point(100s);
  // Before any focus or renderer report, the conversation and interaction age are left out, not
  // sent as null.
  EXPECT_EQ(ownership::attention_command(attention.snapshot(now)),
            R"({"data":{"audio":"ready","foreground":false,"participant":true},"type":"notification.attention"})");
  // Focus gained 1500 ms before the snapshot is what yields interactedAgoMs 1500.
  attention.set_focused(true, now - 1500ms);
  ASSERT_TRUE(attention.report_renderer(std::string("00000000-0000-4000-8000-000000000001"), std::nullopt, now));
  EXPECT_EQ(ownership::attention_command(attention.snapshot(now)),
            R"({"data":{"activeConversationId":"00000000-0000-4000-8000-000000000001","audio":"ready",)"
            R"("foreground":true,"interactedAgoMs":1500,"participant":true},"type":"notification.attention"})");
}

TEST(Ownership, AckCommandNumbersItsId) {
  const wire::SoundAssignment lease{"n-1", "lease-1", 8000, {}, {}, {}, {}};
  // The final argument only forms the id: 41 becomes native-ack-41.
  EXPECT_EQ(
      ownership::ack_command(lease, "playback_failed", std::string("lease_expired"), 41),
      R"({"data":{"leaseId":"lease-1","notificationId":"n-1","outcome":"playback_failed","reason":"lease_expired"},)"
      R"("id":"native-ack-41","type":"notification.sound.ack"})");
}

}  // namespace
}  // namespace brisel::notifications

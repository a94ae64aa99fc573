/*
 * Checks how DesktopAttention tracks the open conversation, window focus and the time since the
 * last interaction. Reports from the renderer and focus changes feed one shared state, which
 * snapshot() reads back as an age relative to the instant it is given. Every instant is passed in,
 * so the tests never sleep or read a real clock.
 */
#include "notifications/attention.hpp"

#include <gtest/gtest.h>

namespace brisel::notifications {
namespace {

using namespace std::chrono_literals;
using Clock = DesktopAttention::Clock;

const Clock::time_point kNow = Clock::time_point(1000s);
constexpr const char* kUuid = "123e4567-e89b-12d3-a456-426614174000";

TEST(DesktopAttention, StartsEmptyAndFocusCountsAsInteraction) {
  DesktopAttention attention;
  auto empty = attention.snapshot(kNow);
  EXPECT_FALSE(empty.active_conversation_id || empty.interacted_ago || empty.focused);

  attention.set_focused(true, kNow);
  auto focused = attention.snapshot(kNow + 2s);
  EXPECT_TRUE(focused.focused);
  EXPECT_EQ(focused.interacted_ago, 2s);

  attention.set_focused(false, kNow + 10s);
  auto unfocused = attention.snapshot(kNow + 10s);
  EXPECT_FALSE(unfocused.focused);
  // Losing focus is not an interaction: the age still counts from the focus gained at kNow.
  EXPECT_EQ(unfocused.interacted_ago, 10s);
}

TEST(DesktopAttention, RefusesAnythingButAHyphenatedUuidAndChangesNothing) {
  DesktopAttention attention;
  ASSERT_TRUE(attention.report_renderer(std::string(kUuid), 5s, kNow));
  for (const char* bad : {"123e4567e89b12d3a456426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                          "urn:uuid:123e4567-e89b-12d3-a456-426614174000", "conversation-1", ""}) {
    // Each bad report carries 1 s, fresher than the stored 5 s, so applying the interval before
    // refusing the id would show up below.
    EXPECT_FALSE(attention.report_renderer(std::string(bad), 1s, kNow)) << bad;
  }
  auto snap = attention.snapshot(kNow);
  EXPECT_EQ(snap.active_conversation_id, kUuid);
  EXPECT_EQ(snap.interacted_ago, 5s);
  EXPECT_TRUE(attention.report_renderer(std::string("123E4567-E89B-12D3-A456-426614174000"), std::nullopt, kNow));
}

TEST(DesktopAttention, LastInteractionNeverMovesBackwards) {
  DesktopAttention attention;
  ASSERT_TRUE(attention.report_renderer(std::string(kUuid), 5s, kNow));
  ASSERT_TRUE(attention.report_renderer(std::nullopt, 60s, kNow));  // clears the id, keeps now - 5 s
  auto snap = attention.snapshot(kNow);
  EXPECT_FALSE(snap.active_conversation_id);
  EXPECT_EQ(snap.interacted_ago, 5s);

  attention.set_focused(true, kNow + 10s);
  // This points to kNow - 10 s, older than the focus gained at kNow + 10 s, so the newer instant
  // stays.
  ASSERT_TRUE(attention.report_renderer(std::nullopt, 20s, kNow + 10s));
  EXPECT_EQ(attention.snapshot(kNow + 10s).interacted_ago, 0s);
  // A report with no interval leaves the interaction time alone.
  ASSERT_TRUE(attention.report_renderer(std::nullopt, std::nullopt, kNow + 30s));
  EXPECT_EQ(attention.snapshot(kNow + 30s).interacted_ago, 20s);
}

TEST(DesktopAttention, ExtremeIntervalsAndClocksSaturate) {
  DesktopAttention attention;
  // Plain subtraction would overflow the tick count here. Clamping the result to min() would read
  // 1 s below, so the expected 0 s means the interaction is placed no earlier than the report
  // itself.
  ASSERT_TRUE(attention.report_renderer(std::nullopt, Clock::duration::max(), Clock::time_point::min() + 1s));
  EXPECT_EQ(attention.snapshot(Clock::time_point::min() + 1s).interacted_ago, 0s);
  // A snapshot taken at an earlier instant than the interaction reads zero, not negative.
  EXPECT_EQ(attention.snapshot(Clock::time_point::min()).interacted_ago, 0s);
}

}  // namespace
}  // namespace brisel::notifications

/*
 * Pins the number and the word that belong to each reconcile trigger, and checks that values
 * outside the list read as "other".
 */
#include "state/reconcile_trigger.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace brisel::state {
namespace {

TEST(ReconcileTrigger, CodesAndWords) {
  // The row index is the expected code, so the order matters: Boundary sits at index 5 and must
  // have code 5.
  const std::vector<std::pair<ReconcileTrigger, std::string_view>> rows = {
      {ReconcileTrigger::Startup, "startup"},     {ReconcileTrigger::Authority, "authority"},
      {ReconcileTrigger::Connected, "connected"}, {ReconcileTrigger::Recovery, "recovery"},
      {ReconcileTrigger::Event, "event"},         {ReconcileTrigger::Boundary, "boundary"},
      {ReconcileTrigger::Manual, "manual"},       {ReconcileTrigger::Trailing, "trailing"},
      {ReconcileTrigger::Retry, "retry"},         {ReconcileTrigger::OfflineFallback, "offline_fallback"},
  };
  for (std::size_t code = 0; code < rows.size(); ++code) {
    EXPECT_EQ(trigger_code(rows[code].first), code);
    EXPECT_EQ(trigger_word(rows[code].first), rows[code].second);
  }
}

TEST(ReconcileTrigger, UnlistedCodesReadOther) {
  // 10 is the first value after the listed codes 0 to 9, so giving that code to a new trigger
  // means changing this line too.
  EXPECT_EQ(trigger_word(static_cast<ReconcileTrigger>(10)), "other");
  EXPECT_EQ(trigger_word(static_cast<ReconcileTrigger>(255)), "other");
}

}  // namespace
}  // namespace brisel::state

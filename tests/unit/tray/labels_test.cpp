// The menu's texts and switches for every shape of desktop state.
#include "tray/labels.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brisel::tray {
namespace {

namespace ds = auth::desktop_state;
using api::dto::DesktopStateBlock;

// Builds a ready state from just the parts a test cares about. With the defaults there are no
// blocks, so the summary ends in "no schedule today" whatever the current index is.
auth::DesktopStateReady ready(std::string key, std::optional<std::string> label = std::nullopt,
                              std::vector<DesktopStateBlock> blocks = {}, std::int32_t current = 0) {
  auth::DesktopStateReady r;
  r.status_key = std::move(key);
  r.server_label = std::move(label);
  r.schedule.blocks = std::move(blocks);
  r.schedule.current_block_index = current;
  return r;
}

// The shared two-block day: index 0 has no label and is named after its key, index 1 shows its own
// label.
const std::vector<DesktopStateBlock> kDay = {{"open", std::nullopt, 9}, {"protected", "Focus time", 14}};

TEST(TrayLabels, StatesWithoutASchedule) {
  struct Case {
    const char* name;
    auth::DesktopState state;
    TrayLabels labels;
  };
  // None of these states marks a status. Only unavailable storage turns off all three switches;
  // the others leave one on, and organization required and offline still offer signing out.
  const std::vector<Case> cases = {
      {"signed out",
       ds::SignedOut{},
       {"Signed out - sign in to sync", "Messages", "Sign In", std::nullopt, false, true, false,
        TraySessionAction::SignIn}},
      {"storage unavailable",
       ds::SecureStorageUnavailable{},
       {"Sign-in unavailable - secure storage unavailable", "Messages", "Sign In Unavailable", std::nullopt, false,
        false, false, TraySessionAction::Unavailable}},
      {"organization required",
       ds::OrganizationRequired{},
       {"Select an organization", "Messages", "Sign Out", std::nullopt, false, true, false,
        TraySessionAction::SignOut}},
      {"offline",
       ds::Offline{},
       {"Offline - schedule unavailable", "Messages", "Sign Out", std::nullopt, false, true, false,
        TraySessionAction::SignOut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrayLabels::from_state(c.state), c.labels);
  }
}

TEST(TrayLabels, ReadyWithEachStatusKey) {
  // The text shown and the status marked are expected separately, because a server label changes
  // the first without touching the second.
  struct Case {
    std::string key;
    std::optional<std::string> label;
    std::string status_text;
    std::optional<std::string> marked;
  };
  // "active" is treated as "open" and "busy" as "protected". A label is trimmed before use, and
  // one made only of white space, here including a no-break space, falls back to the key's own
  // name. An unknown key is shown raw with nothing marked, and matching is case-sensitive, so
  // "BUSY" counts as unknown.
  const std::vector<Case> cases = {
      {"open", std::nullopt, "Open", "open"},
      {"active", std::nullopt, "Open", "open"},
      {"busy", std::nullopt, "Protected", "protected"},
      {"busy", "In a meeting", "In a meeting", "protected"},
      {"protected", std::nullopt, "Protected", "protected"},
      {"reachable", std::nullopt, "Reachable", "reachable"},
      {"off", std::nullopt, "Off", "off"},
      {"off", "  Deep work \t", "Deep work", "off"},
      {"off", " \u00a0 ", "Off", "off"},
      {"lunch", std::nullopt, "lunch", std::nullopt},
      {"BUSY", std::nullopt, "BUSY", std::nullopt},
      {"", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.label.value_or("no label"));
    const auto labels = TrayLabels::from_state(ready(c.key, c.label));
    EXPECT_EQ(labels.summary_text, c.status_text + " - Next: no schedule today");
    EXPECT_EQ(labels.selected_status, c.marked);
    EXPECT_TRUE(labels.status_enabled);
    EXPECT_FALSE(labels.clear_enabled);
    EXPECT_EQ(labels.session_action_text, "Sign Out");
    EXPECT_EQ(labels.session_action_kind, TraySessionAction::SignOut);
    EXPECT_TRUE(labels.session_action_enabled);
  }
}

// The same state is read before and after the override is set, so the "(manual)" suffix and the
// enabled clear item can come only from that flag. The marked status stays as it was.
TEST(TrayLabels, TheOverrideIsShownAndMayBeCleared) {
  auto state = ready("open", std::nullopt, kDay, 0);
  EXPECT_EQ(TrayLabels::from_state(state).summary_text, "Open - Next: Focus time at 14:00");
  state.override_active = true;
  const auto labels = TrayLabels::from_state(state);
  EXPECT_EQ(labels.summary_text, "Open (manual) - Next: Focus time at 14:00");
  EXPECT_TRUE(labels.clear_enabled);
  EXPECT_EQ(labels.selected_status, "open");
}

TEST(TrayLabels, TheNextBlockNearAndFar) {
  // Hours chosen for their formatting: one digit, two digits, a negative value and three digits.
  // The label-less "busy" block also shows that block names use the same wording as the status.
  const std::vector<DesktopStateBlock> hours = {
      {"open", std::nullopt, 7}, {"busy", std::nullopt, 14}, {"off", "Evening", -1}, {"open", std::nullopt, 123}};
  struct Case {
    const char* name;
    std::vector<DesktopStateBlock> blocks;
    std::int32_t current;
    std::string next;
  };
  // The block shown is the one after the current index, so in kDay index 0 leads to "Focus time"
  // and index 1 to "end of day". Any negative index means the day has not begun and selects the
  // first block. The largest index must read as past the end, which adding one in 32 bits would
  // break by overflowing. An empty list gives "no schedule today" even for a negative index.
  const std::vector<Case> cases = {
      {"before the first block", kDay, -1, "Next: Open at 09:00"},
      {"far before the first block", kDay, std::numeric_limits<std::int32_t>::min(), "Next: Open at 09:00"},
      {"in the first block", kDay, 0, "Next: Focus time at 14:00"},
      {"in the last block", kDay, 1, "Next: end of day"},
      {"past the list", kDay, 7, "Next: end of day"},
      {"the largest index", kDay, std::numeric_limits<std::int32_t>::max(), "Next: end of day"},
      {"empty list", {}, 0, "Next: no schedule today"},
      {"empty list, negative index", {}, -1, "Next: no schedule today"},
      {"one digit is padded", hours, -1, "Next: Open at 07:00"},
      {"two digits", hours, 0, "Next: Protected at 14:00"},
      {"a negative hour keeps its sign", hours, 1, "Next: Evening at -1:00"},
      {"three digits", hours, 2, "Next: Open at 123:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::DesktopStateReady state = ready("open", std::nullopt, c.blocks, c.current);
    EXPECT_EQ(TrayLabels::from_state(state).summary_text, "Open - " + c.next);
  }
}

TEST(TrayLabels, UnreadMessages) {
  struct Case {
    std::uint32_t total;
    const char* text;
  };
  // Zero leaves the count out altogether. The largest unsigned value would print as -1 if it
  // passed through a signed 32-bit type.
  for (const auto& c : std::vector<Case>{{0, "Messages"},
                                         {1, "Messages (1)"},
                                         {12, "Messages (12)"},
                                         {std::numeric_limits<std::uint32_t>::max(), "Messages (4294967295)"}}) {
    auto state = ready("open");
    state.unread_total = c.total;
    EXPECT_EQ(TrayLabels::from_state(state).messages_text, c.text);
  }
  // Only a ready state carries the count.
  EXPECT_EQ(TrayLabels::from_state(ds::Offline{}).messages_text, "Messages");
}

}  // namespace
}  // namespace brisel::tray

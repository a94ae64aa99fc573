/*
 * Turns a desktop state into the texts, switches and mark of the menu. TrayLabels::from_state
 * picks fixed words for each state that is not ready and hands the remaining one to ready_labels,
 * which joins the status name, the next schedule block and the unread count. The lookups go
 * through two small tables with the same keys, one giving the name to show and one giving the item
 * to mark. Everything is computed from the arguments alone.
 */
#include "tray/labels.hpp"

#include <array>
#include <utility>
#include <variant>

#include "support/text.hpp"

namespace brisel::tray {

namespace labels {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kStatusNames = {{
    {"off", "Off"},
    {"open", "Open"},
    {"active", "Open"},
    {"busy", "Protected"},
    {"protected", "Protected"},
    {"reachable", "Reachable"},
}};

// "active" marks the same item as "open", and "busy" the same as "protected". The values must
// match the keys that the menu compares selected_status with.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kStatusItems = {{
    {"off", "off"},
    {"open", "open"},
    {"active", "open"},
    {"busy", "protected"},
    {"protected", "protected"},
    {"reachable", "reachable"},
}};

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// At least two digits after the sign: 9 is "09", -1 stays "-1".
std::string hour_text(std::int32_t hour) {
  std::string text = std::to_string(hour);
  if (hour >= 0 && hour < 10) text.insert(0, 1, '0');
  return text;
}

}  // namespace

std::string backend_label_or_fallback(std::string_view key, const std::optional<std::string>& label) {
  if (label) {
    const auto trimmed = support::trim_unicode(*label);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // An unknown key is shown as it is rather than hidden: "lunch" without a label reads "lunch".
  return std::string(lookup(kStatusNames, key).value_or(key));
}

std::optional<std::string> status_item_key(std::string_view key) {
  if (auto item = lookup(kStatusItems, key)) return std::string(*item);
  return std::nullopt;
}

std::string next_block_text(const api::dto::DesktopStateSchedule& schedule) {
  if (schedule.blocks.empty()) return "Next: no schedule today";
  // Widened before adding one: the largest index points past any list instead of overflowing.
  const std::uint64_t next =
      schedule.current_block_index < 0 ? 0 : static_cast<std::uint64_t>(schedule.current_block_index) + 1;
  // With three blocks, index -1 gives next 0, the first block; index 0 gives block 1; index 2
  // gives 3, which is past the end.
  if (next >= schedule.blocks.size()) return "Next: end of day";
  const auto& block = schedule.blocks[next];
  // A block at hour 9 with bucket "open" and no label reads "Next: Open at 09:00".
  return "Next: " + backend_label_or_fallback(block.bucket, block.label) + " at " + hour_text(block.start_hour) + ":00";
}

}  // namespace labels

namespace {

namespace ds = auth::desktop_state;

// The remaining fields keep their defaults: status items and the clear item disabled, and no
// status marked.
TrayLabels not_ready(std::string summary, std::string session_text, TraySessionAction kind, bool session_enabled) {
  TrayLabels labels;
  labels.summary_text = std::move(summary);
  labels.messages_text = "Messages";
  labels.session_action_text = std::move(session_text);
  labels.session_action_kind = kind;
  labels.session_action_enabled = session_enabled;
  return labels;
}

TrayLabels ready_labels(const auth::DesktopStateReady& ready) {
  TrayLabels labels;
  std::string status = labels::backend_label_or_fallback(ready.status_key, ready.server_label);
  if (ready.override_active) status += " (manual)";
  labels.summary_text = status + " - " + labels::next_block_text(ready.schedule);
  labels.messages_text =
      ready.unread_total > 0 ? "Messages (" + std::to_string(ready.unread_total) + ")" : std::string("Messages");
  labels.session_action_text = "Sign Out";
  labels.session_action_kind = TraySessionAction::SignOut;
  labels.session_action_enabled = true;
  labels.status_enabled = true;
  labels.clear_enabled = ready.override_active;
  labels.selected_status = labels::status_item_key(ready.status_key);
  return labels;
}

}  // namespace

TrayLabels TrayLabels::from_state(const auth::DesktopState& state) {
  return std::visit(
      [](const auto& s) -> TrayLabels {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ds::SignedOut>) {
          return not_ready("Signed out - sign in to sync", "Sign In", TraySessionAction::SignIn, true);
        } else if constexpr (std::is_same_v<S, ds::SecureStorageUnavailable>) {
          return not_ready("Sign-in unavailable - secure storage unavailable", "Sign In Unavailable",
                           TraySessionAction::Unavailable, false);
        } else if constexpr (std::is_same_v<S, ds::OrganizationRequired>) {
          return not_ready("Select an organization", "Sign Out", TraySessionAction::SignOut, true);
        } else if constexpr (std::is_same_v<S, ds::Offline>) {
          return not_ready("Offline - schedule unavailable", "Sign Out", TraySessionAction::SignOut, true);
        } else {
          // A new alternative of the state that cannot convert to DesktopStateReady fails to
          // compile here until it gets a branch of its own.
          return ready_labels(s);
        }
      },
      state);
}

}  // namespace brisel::tray

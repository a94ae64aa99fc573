// Keeps the desktop's picture of the session and presence in line with the service: every
// reason to look again asks the coordinator first, and one task per granted fetch fetches
// the desktop state, applies it (menu, dock badge, boundary timer, organization routing,
// re-authentication) and runs the follow-ups the coordinator asks for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "auth/scope.hpp"
#include "platform/app.hpp"
#include "state/coordinator.hpp"
#include "state/reconcile_trigger.hpp"

namespace brisel::shell {

// True while the last applied desktop state asked for an organization and the main window
// was already sent to choose one; a second such state must not yank the page again.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
extern std::atomic<bool> ORG_SELECTION_ROUTED;

// Back to its value at process start. For tests, which run one application after another in
// one process: the flag of an earlier one would keep a later one from being routed.
void reset_org_selection_routed() noexcept;

namespace reconcile {

using state::ReconcileTrigger;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::string_view kSelectOrganizationPath = "/select-organization";
inline constexpr std::string_view kReauthTrigger = "tray_state_signed_out";

// Managed optionally: how the reconcile task carries out its waits. Without it every wait
// lasts as long as the coordinator asked; tests shorten the back-off here.
struct ReconcileTimings {
  // Given the wait the coordinator asked for, the wait to carry out.
  std::function<SteadyClock::duration(SteadyClock::duration)> wait;
};

// Asks the coordinator whether a fetch is due and, when it is, spawns the reconcile task.
// Callable from any thread; never waits. Without a managed AuthManager or StateCoordinator
// it does nothing.
void reconcile_desktop_state(const platform::AppHandle& app, ReconcileTrigger trigger);

// Manages the requests port (state/requests.hpp) filled with reconcile_desktop_state and the
// tray's desktop sign-in, so that the realtime link and the menu reach them from below.
void manage_requests(const platform::AppHandle& app);

// Whether the realtime link is connected; the coordinator lets a healthy link stand in for
// a recent fetch after a wake.
[[nodiscard]] bool socket_healthy(const platform::AppHandle& app);

// Applies one fetched state under `scope` (menu, badge, boundary timer, organization
// routing, and for a lost session: ring, realtime link and re-authentication).
void apply_desktop_state(const platform::AppHandle& app, auth::AuthManager& auth, const auth::AuthScope& scope,
                         const auth::DesktopState& state);

// Carries out the fetch that an abandoned grant still owes (the coordinator's follow-up for
// grants whose task ended without reporting): after the back-off, a trailing request, while
// the scope is still current.
void resume_abandoned(const platform::AppHandle& app, const auth::AuthScope& scope,
                      const state::FinishDecision& decision);

// The reconcile task; spawned only by reconcile_desktop_state with the grant it received.
[[nodiscard]] boost::asio::awaitable<void> reconciliation_loop(platform::AppHandle app,
                                                               std::shared_ptr<auth::AuthManager> auth,
                                                               std::shared_ptr<state::StateCoordinator> coordinator,
                                                               state::FetchGrant grant, SteadyClock::duration delay);

// ---- the task's decisions, free of I/O

[[nodiscard]] state::StateFetchOutcome fetch_outcome(const auth::DesktopState& state) noexcept;

// SignedOut, SecureStorageUnavailable and OrganizationRequired: no usable session here.
[[nodiscard]] bool is_signed_out_like(const auth::DesktopState& state) noexcept;

// A state fetched for `task_scope` applies while that scope is still current; a lost
// session also applies while the session itself has none, whatever scope it has moved to.
[[nodiscard]] bool applies_to(const auth::AuthScope& task_scope, const auth::AuthScope& current,
                              const auth::DesktopState& state) noexcept;

// The badge count to set, or none to leave the badge as it is.
[[nodiscard]] std::optional<std::uint32_t> badge_count(const auth::DesktopState& state) noexcept;

struct FollowUp {
  ReconcileTrigger trigger = ReconcileTrigger::Trailing;
  SteadyClock::duration wait{};
  friend bool operator==(const FollowUp&, const FollowUp&) = default;
};

// What the task does after finish: nothing, fetch again now ("trailing"), or after the
// back-off ("retry").
[[nodiscard]] std::optional<FollowUp> follow_up(const state::FinishDecision& decision) noexcept;

}  // namespace reconcile
}  // namespace brisel::shell

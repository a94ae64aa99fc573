#include "calls/commands.hpp"

#include "bridge/webview_events.hpp"
#include "calls/page.hpp"

namespace brisel::calls {

namespace {

// The call is over for this desktop: its ring and its window go.
void end_ringing(const platform::AppHandle& app, notifications::RingPlayer& ring, CallOverlayManager& overlay,
                 const std::string& call_id) {
  (void)ring.send(notifications::RingCommand{notifications::RingCommand::Stop{call_id}});
  overlay.close(app, call_id);
}

}  // namespace

boost::asio::awaitable<CommandResult> accept_incoming_call(platform::AppHandle app,
                                                           std::shared_ptr<auth::AuthManager> auth,
                                                           std::shared_ptr<notifications::RingPlayer> ring,
                                                           std::shared_ptr<CallOverlayManager> overlay,
                                                           std::string call_id, std::string channel_id) {
  const auto outcome = co_await auth->call_action(call_id, auth::CallAction::Accept);
  if (outcome == auth::CallActionOutcome::SignedOut) co_return std::unexpected(kAcceptSignedOut);
  if (outcome != auth::CallActionOutcome::Success) co_return std::unexpected(kAcceptFailed);
  end_ringing(app, *ring, *overlay, call_id);
  const std::string route = call_route(channel_id, call_id);
  webview_events::navigate_main_window_with_script(app, route, webview_events::navigation_script(route, false), true);
  co_return CommandResult{};
}

boost::asio::awaitable<CommandResult> decline_incoming_call(platform::AppHandle app,
                                                            std::shared_ptr<auth::AuthManager> auth,
                                                            std::shared_ptr<notifications::RingPlayer> ring,
                                                            std::shared_ptr<CallOverlayManager> overlay,
                                                            std::string call_id) {
  const auto outcome = co_await auth->call_action(call_id, auth::CallAction::Decline);
  if (outcome == auth::CallActionOutcome::SignedOut) co_return std::unexpected(kDeclineSignedOut);
  if (outcome != auth::CallActionOutcome::Success) co_return std::unexpected(kDeclineFailed);
  end_ringing(app, *ring, *overlay, call_id);
  co_return CommandResult{};
}

}  // namespace brisel::calls

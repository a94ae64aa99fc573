// The service's data and its REST answers, free of any networking: the server hands in a
// logged request and sends back the answer this returns.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/service.hpp"

namespace brisel::devservice {

struct Answer {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  [[nodiscard]] static Answer json(unsigned status, std::string body);
  [[nodiscard]] static Answer error(unsigned status, std::string_view code, std::string_view message);
  [[nodiscard]] static Answer empty(unsigned status);
};

// Who a realtime ticket was issued to.
struct TicketHolder {
  std::string user_id;
  std::optional<std::string> organization_id;
};

class Model {
 public:
  // Sends a text frame to every open WebSocket of a user after a delay (zero: at once).
  using Pusher = std::function<void(const std::string& user_id, std::string text, std::chrono::milliseconds delay)>;

  explicit Model(const Options& options);

  void set_pusher(Pusher pusher);

  SeededUser add_user(UserSpec spec);
  [[nodiscard]] std::optional<SeededUser> find_user_by_email(std::string_view email) const;
  [[nodiscard]] std::optional<std::string> user_email(const std::string& user_id) const;

  IssuedTokens issue_tokens(const std::string& user_id, std::optional<std::string> organization_id);
  [[nodiscard]] RefreshTokenState refresh_token_state(const std::string& token) const;
  void revoke_refresh_token(const std::string& token);
  void expire_access_tokens();
  std::string approve(const std::string& user_id, const std::string& state, const std::string& device_nonce,
                      const std::string& code_challenge);
  void set_desktop_state(const std::string& user_id, DesktopStateSeed seed);
  [[nodiscard]] DesktopStateSeed desktop_state(const std::string& user_id) const;
  std::string add_notification(const std::string& user_id, NotificationSeed seed, bool push,
                               std::chrono::milliseconds delay = {});
  std::string ring(const std::string& user_id, CallSeed seed, bool push, std::chrono::milliseconds delay = {});
  [[nodiscard]] CallState call_state(const std::string& call_id) const;

  // A ticket is good once, for its lifetime.
  [[nodiscard]] std::optional<TicketHolder> consume_ticket(std::string_view ticket);

  // Web-application sessions (the page's own cookie), separate from desktop tokens.
  std::string open_web_session(const std::string& user_id);
  void close_web_session(std::string_view session);
  [[nodiscard]] std::optional<std::string> web_session_user(std::string_view session) const;

  // Every "/api/…" route of the desktop API; none when the path is not one of them.
  [[nodiscard]] std::optional<Answer> handle_api(const LoggedRequest& request);

  // The state file of Options::state_file: true when it was read, false when there is none
  // (or no state file is set); an error text when it exists but cannot be used, the model
  // then left empty.
  [[nodiscard]] std::expected<bool, std::string> restore();
  // Writes the state file now (nothing without one).
  void save();

 private:
  struct Organization {
    std::string id;
    std::string name;
  };
  struct Membership {
    std::string organization_id;
    std::string member_id;
  };
  struct User {
    std::string id;
    std::string email;
    std::string display_name;
    std::vector<Membership> memberships;
    DesktopStateSeed state;
    std::vector<NotificationSeed> notifications;  // newest first
  };
  // One signed-in device: its refresh tokens rotate, its organisation follows selection.
  struct Family {
    std::string user_id;
    std::optional<std::string> organization_id;
    bool revoked = false;
  };
  struct RefreshToken {
    std::string family;
    std::chrono::steady_clock::time_point expires;
    RefreshTokenState state = RefreshTokenState::Active;
  };
  struct AccessToken {
    std::string family;
    std::optional<std::string> organization_id;
    std::chrono::steady_clock::time_point expires;
  };
  struct Grant {
    std::string user_id;
    std::string state;
    std::string device_nonce;
    std::string code_challenge;
    std::chrono::steady_clock::time_point expires;
  };
  struct Ticket {
    TicketHolder holder;
    std::chrono::steady_clock::time_point expires;
  };
  struct Call {
    std::string user_id;
    CallState state = CallState::Ringing;
  };
  struct Bearer {
    std::string user_id;
    std::string family;
    std::optional<std::string> organization_id;
  };

  // All below run with mutex_ held.
  // Writes the state file; a failure is reported once and the service keeps running.
  void save_locked();
  [[nodiscard]] std::string snapshot_locked() const;
  [[nodiscard]] std::expected<void, std::string> restore_locked(std::string_view text);
  IssuedTokens issue_locked(const std::string& family_id);
  std::string tokens_body_locked(const IssuedTokens& tokens, const std::string& user_id);
  std::optional<Bearer> bearer_locked(const LoggedRequest& request) const;
  const Membership* membership_locked(const User& user, const std::optional<std::string>& organization_id) const;
  void push_locked(const std::string& user_id, std::string text, std::chrono::milliseconds delay);
  std::string notification_frame_locked(const NotificationSeed& seed) const;

  Answer exchange(const LoggedRequest& request);
  Answer refresh(const LoggedRequest& request);
  Answer desktop_logout(const LoggedRequest& request);
  Answer select_organization(const LoggedRequest& request);
  Answer get_desktop_state(const LoggedRequest& request);
  Answer set_status(const LoggedRequest& request);
  Answer clear_status(const LoggedRequest& request);
  Answer call_action(const LoggedRequest& request, std::string_view call_id, bool accept);
  Answer realtime_session(const LoggedRequest& request);
  Answer list_notifications(const LoggedRequest& request);

  Options options_;
  Pusher pusher_;
  mutable std::mutex mutex_;
  std::map<std::string, Organization> organizations_;
  std::map<std::string, User> users_;
  std::map<std::string, Family> families_;
  std::map<std::string, RefreshToken> refresh_tokens_;  // by token_digest()
  std::map<std::string, AccessToken> access_tokens_;
  std::map<std::string, Grant> grants_;
  std::map<std::string, Ticket> tickets_;
  std::map<std::string, Call> calls_;
  std::map<std::string, std::string> web_sessions_;  // token_digest(cookie value) -> user id
  bool save_failed_ = false;
};

// Identifiers and secrets.
[[nodiscard]] std::string random_token();  // 32 random bytes, URL-safe base64
[[nodiscard]] std::string random_uuid();
// What the model keeps of a refresh token or session cookie: its SHA-256, URL-safe base64.
[[nodiscard]] std::string token_digest(std::string_view token);
[[nodiscard]] std::string rfc3339_after(std::chrono::seconds from_now);
// "%XX" escapes decoded; none for a malformed escape.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace brisel::devservice

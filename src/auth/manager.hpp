// The owner of the desktop session: the API client and its access token, the keychain
// store of the refresh token, the session record under the session lock, the pending
// sign-in and the scope generation that tells background work whether its session ended.
//
// Locks, always taken in this order and never the other way round:
//   refresh lock (async, held across requests and keychain calls)
//   -> session lock (std::mutex, short, never across co_await)
//   -> the API client's token lock, and the lock of whatever an if_scope_current action touches.
// The organization-select lock (async) is only handed out by begin_organization_switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/client.hpp"
#include "api/dto.hpp"
#include "auth/pkce.hpp"
#include "auth/scope.hpp"
#include "auth/secure_store.hpp"
#include "auth/session.hpp"
#include "config/app_config.hpp"
#include "core/deep_link.hpp"
#include "support/async.hpp"

namespace brisel::auth {

namespace asio = boost::asio;
using api::ApiError;

// Why a sign-in step failed; `code()` is the diagnostic word. No variant carries a token,
// grant or proof.
struct AuthError {
  struct NoPendingLogin {
    friend bool operator==(const NoPendingLogin&, const NoPendingLogin&) = default;
  };
  struct StateMismatch {
    friend bool operator==(const StateMismatch&, const StateMismatch&) = default;
  };
  struct Rng {
    std::string text;
    friend bool operator==(const Rng&, const Rng&) = default;
  };
  struct Api {
    ApiError error;
    friend bool operator==(const Api&, const Api&) = default;
  };
  struct SecureStore {
    SecureStoreError error;
    friend bool operator==(const SecureStore&, const SecureStore&) = default;
  };
  std::variant<NoPendingLogin, StateMismatch, Rng, Api, SecureStore> value;

  [[nodiscard]] std::string_view code() const noexcept;
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// Why a refresh gave no token.
struct RefreshOutcome {
  enum class Kind : std::uint8_t { SignedOut, Api, Storage };
  Kind kind = Kind::SignedOut;
  std::optional<ApiError> api;              // with Kind::Api
  std::optional<SecureStoreError> storage;  // with Kind::Storage
  friend bool operator==(const RefreshOutcome&, const RefreshOutcome&) = default;
};

enum class CallAction : std::uint8_t { Accept = 0, Decline = 1 };
enum class CallActionOutcome : std::uint8_t { Success = 0, SignedOut = 1, Failed = 2 };
// Failed: the write never reached the service (no connection; a refresh that could not be
// made). Unconfirmed: no answer came in time, so the service may or may not have taken the
// write. Refused: the service answered with an error (not 401 or 403) and did not take it.
// Lost: the connection ended after the write went out and before its answer, so the
// service may or may not have taken it.
enum class StatusWriteOutcome : std::uint8_t {
  Written = 0,
  NotAllowed = 1,
  SignedOut = 2,
  Failed = 3,
  Unconfirmed = 4,
  Refused = 5,
  Lost = 6
};
struct StatusWriteResult {
  StatusWriteOutcome outcome = StatusWriteOutcome::Failed;
  // The HTTP status of a refusing answer.
  std::optional<std::uint16_t> http_status{};
  friend bool operator==(const StatusWriteResult&, const StatusWriteResult&) = default;
};
// KeyringUnavailable: no token could be had because the keyring (or the session bus it is
// reached over) cannot be used; it passes only when that comes back.
enum class TicketFailure : std::uint8_t { SignedOut, Transient, KeyringUnavailable };
enum class CatchUpFetchFailure : std::uint8_t { SignedOut, Transient, KeyringUnavailable };

// What `manager::classify` and `AuthManager::try_desktop_state` answer instead of a state.
enum class DesktopStateError : std::uint8_t { Unauthorized = 0, OrganizationNeeded = 1, ScopeChanged = 2, Other = 3 };

// The longest time to the next status transition that is kept; larger values (the wire
// allows up to 2^64-1 ms) are cut to it, so adding it to a steady-clock instant cannot overflow.
inline constexpr std::chrono::milliseconds kMaxTransitionDelay = std::chrono::hours(24 * 366 * 100);

struct DesktopStateReady {
  std::string status_key;
  api::dto::DesktopStateSchedule schedule;
  std::optional<std::string> server_label;
  std::optional<std::uint32_t> badge_count;
  std::optional<std::chrono::milliseconds> next_transition;
  std::uint32_t unread_total = 0;
  bool override_active = false;
  friend bool operator==(const DesktopStateReady&, const DesktopStateReady&) = default;
};

namespace desktop_state {
struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct SecureStorageUnavailable {
  friend bool operator==(const SecureStorageUnavailable&, const SecureStorageUnavailable&) = default;
};
struct OrganizationRequired {
  friend bool operator==(const OrganizationRequired&, const OrganizationRequired&) = default;
};
struct Offline {
  friend bool operator==(const Offline&, const Offline&) = default;
};
}  // namespace desktop_state

using DesktopState = std::variant<desktop_state::SignedOut, desktop_state::SecureStorageUnavailable,
                                  desktop_state::OrganizationRequired, desktop_state::Offline, DesktopStateReady>;

// How many notifications a catch-up asks for: the usual page, and the wider one asked for
// when the usual page was full of unread ones this device never showed (the largest the
// list takes).
inline constexpr std::uint32_t kCatchUpLimit = 10;
inline constexpr std::uint32_t kWideCatchUpLimit = 100;

// One page of the catch-up: unread, unarchived items in the order received.
struct CatchUpPage {
  std::vector<api::dto::NotificationSummary> items;
  bool has_more = false;
  // The ids of every item the list gave, read and archived ones too, in its order.
  std::vector<std::string> listed_ids;
};

namespace manager {
// Unauthorized, OrganizationNeeded or Other for the error of a desktop-state request.
[[nodiscard]] DesktopStateError classify(const ApiError& error) noexcept;
// The Ready fields of a well-formed answer; `elapsed` is the time since the fetch began.
[[nodiscard]] DesktopStateReady ready_fields(const api::dto::DesktopStateResponse& answer,
                                             std::chrono::steady_clock::duration elapsed);
}  // namespace manager

struct AuthManagerOptions {
  api::ApiClientOptions api;
  pkce::RandomSource random = pkce::system_random();
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Called (outside every lock, on whatever thread noticed it) each time the session moves
  // into StorageUnavailable from another state: the keyring could not be read or written.
  // It must not block.
  std::function<void()> storage_unavailable{};
  // Called (outside every lock, on whatever thread noticed it) each time the session leaves
  // StorageUnavailable: the keyring answered again, whichever request read it. It must not
  // block.
  std::function<void()> storage_usable_again{};
  // Called (outside every lock, on whatever thread noticed it) each time a session that had
  // been signed in ends: signed out for any reason, or the keychain became unusable. Whoever
  // shows the session hears of it here, whichever request found out. It must not block.
  std::function<void()> session_ended{};
};

class AuthManager : public std::enable_shared_from_this<AuthManager> {
 public:
  // `executor` runs the manager's own tasks and locks; `keyring_pool` runs the keychain
  // calls (which may wait long on a locked or silent keyring, so the application gives them
  // a pool of their own) and must outlive the manager; HTTP runs on the API client's own
  // thread. Fails only when the HTTP client cannot be built (the store is then dropped).
  // Makes no request, reads no keychain.
  [[nodiscard]] static std::expected<std::shared_ptr<AuthManager>, ApiError> create(AppConfig config,
                                                                                    std::unique_ptr<SecureStore> store,
                                                                                    asio::any_io_executor executor,
                                                                                    asio::thread_pool& keyring_pool,
                                                                                    AuthManagerOptions options = {});

  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  [[nodiscard]] const AppConfig& config() const noexcept { return config_; }
  [[nodiscard]] const api::ApiClient& api() const noexcept { return api_; }
  [[nodiscard]] bool has_access_token() const { return api_.has_access_token(); }

  // ---- the session record (each takes the session lock once)
  [[nodiscard]] AuthScope scope() const;
  [[nodiscard]] SessionState state() const;
  [[nodiscard]] std::optional<std::string> sign_out_reason() const;
  // The reason word, or "unknown" when none is set (the diagnostic field "authReason").
  [[nodiscard]] std::string auth_reason_word() const;
  [[nodiscard]] bool sign_in_may_start() const;

  void apply_signed_in(std::string access_token, std::optional<std::string> organization_id,
                       std::optional<std::string> member_id);
  void mark_signed_out(std::string_view reason);
  void mark_signed_out_preserving_user_logout(std::string_view reason);
  void mark_storage_unavailable();
  void invalidate_scope();
  [[nodiscard]] bool is_current_member(std::string_view member_id) const;
  [[nodiscard]] bool accept_desktop_state_scope(const AuthScope& scope, std::string_view organization_id,
                                                std::string_view member_id);
  // Deletes the keychain item (its failure ignored), then mark_signed_out; under the
  // refresh lock, so never call it while holding that lock. `reason` is one of the
  // words in `reason` (static text).
  [[nodiscard]] asio::awaitable<void> force_sign_out(std::string_view reason);

  // Runs `action` under the session lock when the scope's generation is still current.
  // The action must not wait and must not call back into this manager.
  template <class F>
  bool if_scope_current(const AuthScope& scope, F&& action) {
    std::lock_guard lock(session_mutex_);
    if (scope.generation != inner_.generation) return false;
    std::forward<F>(action)();
    return true;
  }

  // ---- sign-in
  // The desktop authorisation page URL with the pending proofs (made when none are pending).
  [[nodiscard]] std::expected<std::string, AuthError> begin_login_for_path(std::optional<std::string_view> path);
  // Checks the callback against the pending sign-in, exchanges the grant, keeps the new
  // refresh token and applies the session; the return path.
  [[nodiscard]] asio::awaitable<std::expected<std::string, AuthError>> handle_callback(
      deep_link::AuthCallback callback);
  // Pending proofs, for tests and the page-load hand-off; nothing here is ever logged.
  [[nodiscard]] std::optional<LoginProofs> pending_login() const;
  // A sign-in page was opened and neither completed nor withdrawn by the end of a session.
  [[nodiscard]] bool sign_in_pending() const;
  [[nodiscard]] std::optional<std::string> after_auth_path() const;

  // ---- organization switch
  [[nodiscard]] asio::awaitable<support::AsyncMutex::Guard> begin_organization_switch();
  // Bumps the scope, exchanges the access token for one of the organization and applies it,
  // all under the refresh lock: a refresh answered meanwhile cannot bring the old
  // organization's token and scope back. Never refreshes and never signs out.
  [[nodiscard]] asio::awaitable<std::expected<void, AuthError>> select_organization(std::string organization_id);

  // ---- refresh and authenticated operations
  // One refresh at a time. Without force it returns at once when a token is held. Once
  // started, it runs to its end even when the awaiting caller is cancelled.
  [[nodiscard]] asio::awaitable<std::expected<void, RefreshOutcome>> refresh_access_token(bool force);
  // How many tasks (a sign-in's keeping of its session, a logout, a renewal after a 401) are
  // queued behind the refresh lock: the one sign that a race the lock closes has begun.
  [[nodiscard]] std::size_t waiting_for_refresh_lock() const noexcept { return refresh_lock_.waiting(); }

  [[nodiscard]] asio::awaitable<CallActionOutcome> call_action(std::string call_id, CallAction action);
  [[nodiscard]] asio::awaitable<api::ApiResult<void>> run_call_action(std::string call_id, CallAction action) const;
  [[nodiscard]] asio::awaitable<StatusWriteOutcome> status_write(std::optional<std::string> status_key);
  // As status_write, with the refusing answer's HTTP status.
  [[nodiscard]] asio::awaitable<StatusWriteResult> status_write_result(std::optional<std::string> status_key);
  // How long a request is given before its caller is told that the service did not answer.
  [[nodiscard]] std::chrono::milliseconds answer_limit() const noexcept { return options_.api.timeout; }
  [[nodiscard]] asio::awaitable<api::ApiResult<void>> run_status_write(std::optional<std::string> status_key) const;
  [[nodiscard]] asio::awaitable<DesktopState> fetch_state();
  [[nodiscard]] asio::awaitable<std::expected<DesktopStateReady, DesktopStateError>> try_desktop_state(AuthScope scope);
  [[nodiscard]] asio::awaitable<api::ApiResult<CatchUpPage>> try_notification_catch_up(std::uint32_t limit) const;
  [[nodiscard]] asio::awaitable<std::expected<CatchUpPage, CatchUpFetchFailure>> fetch_notification_catch_up(
      std::uint32_t limit = kCatchUpLimit);
  [[nodiscard]] asio::awaitable<std::expected<std::string, TicketFailure>> create_realtime_ticket();

  // The user's sign-out: tells the service, deletes the keychain item and, only when that
  // worked, signs out with "user_logout".
  [[nodiscard]] asio::awaitable<std::expected<void, AuthError>> logout();

  // The application is ending: every HTTP request and keyring call in flight is cancelled
  // and later ones are refused. Returns without waiting on the network or the keyring.
  void shutdown();

  // What an operation's 401 leads to, decided under the refresh lock.
  struct AfterUnauthorized {
    enum class Kind : std::uint8_t {
      Retry,          // the token was renewed, by this operation or another: send again
      RefreshFailed,  // the forced refresh failed: `refresh` says how
      SignedOut,      // a 401 after a renewal: the session was signed out for it
      ScopeEnded,     // the session the operation started in is gone: nothing more to do
    };
    Kind kind = Kind::Retry;
    std::optional<RefreshOutcome> refresh{};
  };
  // An operation started under `scope` got a 401 for `sent_token`. Nothing happens once
  // that scope has ended; a token that another refresh already replaced is simply retried;
  // otherwise the token is renewed when `may_refresh`, and the session is signed out with
  // `reason` when not.
  [[nodiscard]] asio::awaitable<AfterUnauthorized> after_unauthorized(AuthScope scope,
                                                                      std::optional<std::string> sent_token,
                                                                      bool may_refresh, std::string_view reason);

 private:
  AuthManager(AppConfig config, api::ApiClient api, std::unique_ptr<SecureStore> store, asio::any_io_executor executor,
              asio::thread_pool& keyring_pool, AuthManagerOptions options);

  // The steps of a refresh; the caller holds the refresh lock.
  asio::awaitable<std::expected<void, RefreshOutcome>> refresh_locked(bool force);
  asio::awaitable<AfterUnauthorized> after_unauthorized_locked(support::AsyncMutex::Guard guard, AuthScope scope,
                                                               std::optional<std::string> sent_token, bool may_refresh,
                                                               std::string_view reason);
  asio::awaitable<std::expected<void, AuthError>> select_organization_locked(support::AsyncMutex::Guard guard,
                                                                             std::string organization_id);
  asio::awaitable<std::expected<void, AuthError>> logout_locked(support::AsyncMutex::Guard guard);
  asio::awaitable<std::expected<void, AuthError>> keep_session_locked(support::AsyncMutex::Guard guard,
                                                                      api::dto::DesktopSessionTokens tokens);
  asio::awaitable<std::expected<void, SecureStoreError>> store_refresh_token(std::string token);
  asio::awaitable<std::expected<std::string, SecureStoreError>> load_refresh_token();
  asio::awaitable<std::expected<void, SecureStoreError>> remove_refresh_token();
  // No session can exist now (signed out, or the keychain unusable).
  [[nodiscard]] bool signed_out_now() const;
  // Runs `change` on the session record under the session lock (the API client's token goes
  // when no session is left); tells `session_ended` when a session that had settled signed
  // in is gone after it. Returns the state before the change.
  template <class Change>
  SessionState end_session_with(Change&& change);
  // Tells `storage_usable_again` when a change made the session leave StorageUnavailable.
  void tell_if_storage_usable_again(SessionState before, SessionState after) const;

  AppConfig config_;
  api::ApiClient api_;
  std::shared_ptr<SecureStore> store_;
  asio::any_io_executor executor_;
  asio::thread_pool* keyring_pool_;
  AuthManagerOptions options_;
  support::AsyncMutex refresh_lock_;
  support::AsyncMutex organization_lock_;
  mutable std::mutex session_mutex_;
  AuthInner inner_;
};

}  // namespace brisel::auth

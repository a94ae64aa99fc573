/*
 * Keeps one signed-in session for the application: it signs in through the browser, renews the
 * access token, signs out, and runs API operations that recover from a 401. The session record and
 * the API client's copy of the token change together under session_mutex_, while the refresh token
 * lives in the secure store and is reached through the keyring pool. Work that replaces or removes
 * tokens first takes refresh_lock_, then runs as a task of its own that holds the lock to its end.
 * Authenticated operations go through with_refresh_retry, which asks after_unauthorized what to do
 * about a 401, and then translate its four-way result into their own outcome. Listeners given in
 * the options are called after session_mutex_ is released.
 */
#include "auth/manager.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/app_context.hpp"
#include "support/crypto.hpp"

namespace brisel::auth {
namespace {

using api::ApiResult;
using support::AsyncMutex;

// Used by handle_callback when the login being finished has no return path recorded.
constexpr std::string_view kDefaultReturnPath = "/dashboard";
// Goes with a status that is set; clearing the status sends no reason.
constexpr std::string_view kStatusReason = "Set from Brisel Work desktop";

// Keeps the manager alive (and, given its guard, the refresh lock held) for as long as a task
// spawned for it runs.
template <class T>
asio::awaitable<T> holding(std::shared_ptr<const void> keep_alive, asio::awaitable<T> work) {
  (void)keep_alive;
  // A coroutine's parameters live in its frame, so keep_alive is released only when the frame
  // goes, after `work` has ended, even if the caller has long stopped waiting.
  co_return co_await std::move(work);
}

template <class T>
asio::awaitable<T> holding(std::shared_ptr<const void> keep_alive, AsyncMutex::Guard guard, asio::awaitable<T> work) {
  (void)keep_alive;
  (void)guard;
  // This overload is for work that does not take the guard itself, such as refresh_locked; the
  // guard sits in this frame and the lock stays held while `work` runs.
  co_return co_await std::move(work);
}

// Runs `work` as a task of its own and waits for its result. Cancelling the waiter only
// stops the wait: the work still runs to its end, so a request already sent has its answer
// stored and applied.
template <class T>
asio::awaitable<T> run_to_end(asio::any_io_executor executor, asio::awaitable<T> work) {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Shared by the waiter and the completion handler, so it outlives whichever ends first: after a
  // cancelled wait the handler still has a place to put its result.
  struct Slot {
    // Room for one message lets the handler's try_send succeed even when the work ends before the
    // waiter has begun to receive.
    explicit Slot(const asio::any_io_executor& ex) : done(ex, 1) {}
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    Signal done;
  };
  auto slot = std::make_shared<Slot>(executor);
  // co_spawn hands over a default-made T beside an exception, so T must be default constructible,
  // and `value` means nothing when `error` is set.
  asio::co_spawn(executor, std::move(work), [slot](std::exception_ptr error, T value) {
    {
      // The inner block releases the mutex before the signal is sent, so the woken waiter does not
      // run into a lock still held here.
      std::lock_guard lock(slot->mutex);
      if (error) {
        slot->error = error;
      } else {
        slot->value.emplace(std::move(value));
      }
    }
    slot->done.try_send(boost::system::error_code{});
  });
  // A cancelled wait throws from this line. The spawned work is a separate task and is not touched
  // by it.
  co_await slot->done.async_receive(asio::use_awaitable);
  std::lock_guard lock(slot->mutex);
  // The error is looked at first because `value` stays empty when the work threw; an exception of
  // the work thus reaches the waiter as if it had been awaited directly.
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

RefreshOutcome signed_out_outcome() {
  return RefreshOutcome{RefreshOutcome::Kind::SignedOut, {}, {}};
}

// Matches by suffix, so a code with a prefix counts too: "desktop_organization_required" is
// accepted as well as "organization_required". An error without an HTTP status or without a code
// gives false.
bool ends_with_organization_code(const ApiError& error) {
  const auto* status = error.status();
  if (status == nullptr || !status->code) return false;
  return status->code->ends_with("organization_required") || status->code->ends_with("organization_missing");
}

// The refresh-and-retry-once rule of every authenticated operation: refresh first without a
// token; after a 401 renew the token once and retry; a 401 after a renewal deletes the
// keychain item and signs out. Every step after a 401 belongs to the session the operation
// started in: once that session has ended (signed out, or signed in again) a late 401 changes
// nothing. A token that another operation's refresh has already replaced is not renewed
// again, so a burst of 401s for one expired token costs one rotation.
struct SignedOutAfterRetry {};
// Tells the caller that nothing was signed out on its behalf. The caller then asks
// signed_out_now() whether a newer session exists.
struct SessionEnded {};
// Read by index, so the order matters: 0 is the operation's last answer, good or bad; 1 a refresh
// that failed; 2 a sign-out after a repeated 401; 3 a session that ended meanwhile.
template <class R>
using Retried = std::variant<R, RefreshOutcome, SignedOutAfterRetry, SessionEnded>;

// A retry whose token another refresh replaced again may itself meet a 401; beyond this
// many sends the operation gives up with its last answer rather than chase tokens.
constexpr int kMaxSends = 3;

// `op` must be callable several times, as each send calls it afresh, so it must not move away what
// it captured. Example: send 1 meets a 401, the token is renewed, send 2 meets a 401 with that new
// token, and the result is SignedOutAfterRetry. `reason` is the word recorded for such a sign-out.
template <class R, class Op, class IsUnauthorized>
asio::awaitable<Retried<R>> with_refresh_retry(std::shared_ptr<AuthManager> manager, Op op,
                                               IsUnauthorized is_unauthorized, std::string_view reason) {
  if (!manager->has_access_token()) {
    auto refreshed = co_await manager->refresh_access_token(false);
    if (!refreshed) co_return Retried<R>(std::in_place_index<1>, std::move(refreshed.error()));
  }
  // Taken after the first refresh, so the scope describes the session whose token the first send
  // uses.
  const AuthScope scope = manager->scope();
  bool renewed = false;
  for (int send = 1;; ++send) {
    // Read before the send. Read afterwards it could already be a token renewed by another task,
    // and after_unauthorized would take that fresh token for the refused one and renew it again.
    auto sent_token = manager->api().current_token();
    R result = co_await op();
    // On the third send a 401 is returned as an ordinary answer at index 0, without a sign-out;
    // callers map it like other failed answers.
    if (!is_unauthorized(result) || send == kMaxSends) co_return Retried<R>(std::in_place_index<0>, std::move(result));
    using Kind = AuthManager::AfterUnauthorized::Kind;
    auto next = co_await manager->after_unauthorized(scope, std::move(sent_token), !renewed, reason);
    switch (next.kind) {
      case Kind::Retry:
        // Set for a token renewed here and for one that another task had replaced. Either way the
        // next 401 on an unchanged token leads to the sign-out, not to another renewal.
        renewed = true;
        break;
      case Kind::RefreshFailed:
        co_return Retried<R>(std::in_place_index<1>, std::move(*next.refresh));
      case Kind::SignedOut:
        co_return Retried<R>(std::in_place_index<2>, SignedOutAfterRetry{});
      case Kind::ScopeEnded:
        co_return Retried<R>(std::in_place_index<3>, SessionEnded{});
    }
  }
}

// The error is read only when there is no value, which std::expected requires.
template <class T>
bool is_401(const ApiResult<T>& result) {
  return !result && result.error().is_status(401);
}

}  // namespace

// The table is indexed by the alternative held in `value`, so its order must follow the variant's:
// a new or moved alternative needs the same change here.
std::string_view AuthError::code() const noexcept {
  static constexpr std::string_view kCodes[] = {"no_pending_login", "state_mismatch", "rng", "api", "secure_store"};
  return kCodes[value.index()];
}

namespace manager {

// The organization codes are tested first because they may come with a 401. Such an answer must
// not count as Unauthorized, or fetch_state would renew a token that is not at fault and in the
// end sign the user out.
DesktopStateError classify(const ApiError& error) noexcept {
  if (ends_with_organization_code(error)) return DesktopStateError::OrganizationNeeded;
  if (error.is_status(401)) return DesktopStateError::Unauthorized;
  return DesktopStateError::Other;
}

// `elapsed` is the time since the request was started and is taken off the countdown to the next
// transition, which the server gives as a duration.
DesktopStateReady ready_fields(const api::dto::DesktopStateResponse& answer,
                               std::chrono::steady_clock::duration elapsed) {
  DesktopStateReady ready;
  ready.status_key = answer.status.bucket;
  ready.schedule = answer.schedule;
  ready.server_label = answer.status.label;
  // Without a ready status or a total, badge_count is left as it was made, so an unknown count is
  // not turned into zero here.
  if (answer.notifications.status == "ready" && answer.notifications.important_total) {
    // Clamped before the narrowing cast: a total of 4294967296 gives 4294967295, where a plain
    // cast would wrap to 0.
    ready.badge_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*answer.notifications.important_total, std::numeric_limits<std::uint32_t>::max()));
  }
  if (answer.status.next_transition_in_ms) {
    // The cap is applied while the value is still unsigned 64-bit, so a huge number from the
    // server cannot turn negative in the cast to int64.
    const auto cap = static_cast<std::uint64_t>(kMaxTransitionDelay.count());
    const std::chrono::milliseconds total(
        static_cast<std::int64_t>(std::min(*answer.status.next_transition_in_ms, cap)));
    // A negative elapsed time counts as zero. With a total of 5000 ms, 1200 ms spent leaves 3800
    // ms, and 6000 ms spent gives 0, a transition that is already due.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(elapsed, {}));
    ready.next_transition = spent >= total ? std::chrono::milliseconds(0) : total - spent;
  }
  ready.unread_total = answer.messages.unread_total;
  ready.override_active = answer.status.override_active;
  return ready;
}

}  // namespace manager

// ---- construction and the session record ------------------------------------------------

std::expected<std::shared_ptr<AuthManager>, ApiError> AuthManager::create(AppConfig config,
                                                                          std::unique_ptr<SecureStore> store,
                                                                          asio::any_io_executor executor,
                                                                          asio::thread_pool& keyring_pool,
                                                                          AuthManagerOptions options) {
  // The client is built first because it is the step that can fail, and it reads
  // config.api_base_url before `config` is moved into the manager.
  auto client = api::ApiClient::create(config.api_base_url, options.api);
  if (!client) return std::unexpected(std::move(client.error()));
  // The manager must be owned by a shared_ptr from the start: its tasks call shared_from_this() to
  // stay alive.
  return std::shared_ptr<AuthManager>(new AuthManager(std::move(config), std::move(*client), std::move(store),
                                                      std::move(executor), keyring_pool, std::move(options)));
}

// Both locks are built from the member executor_, not from the parameter, which has been moved
// from by then; executor_ must therefore stay declared ahead of them. The keyring pool is kept as
// a pointer, so it has to outlive the manager.
AuthManager::AuthManager(AppConfig config, api::ApiClient api, std::unique_ptr<SecureStore> store,
                         asio::any_io_executor executor, asio::thread_pool& keyring_pool, AuthManagerOptions options)
    : config_(std::move(config)),
      api_(std::move(api)),
      store_(std::move(store)),
      executor_(std::move(executor)),
      keyring_pool_(&keyring_pool),
      options_(std::move(options)),
      refresh_lock_(executor_),
      organization_lock_(executor_) {}

// Copies the scope in one locked step. The session may change right after, so callers compare the
// copy with a fresh one before they act on a late answer.
AuthScope AuthManager::scope() const {
  std::lock_guard lock(session_mutex_);
  return manager::scope_of(inner_);
}

SessionState AuthManager::state() const {
  std::lock_guard lock(session_mutex_);
  return inner_.state;
}

std::optional<std::string> AuthManager::sign_out_reason() const {
  std::lock_guard lock(session_mutex_);
  return inner_.sign_out_reason;
}

std::string AuthManager::auth_reason_word() const {
  // sign_out_reason() does the locking; "unknown" stands in when no reason is recorded.
  return sign_out_reason().value_or("unknown");
}

// Answers for this moment only, since the state is read under the lock and judged after it is
// released.
bool AuthManager::sign_in_may_start() const {
  return auth::sign_in_may_start(state());
}

std::optional<LoginProofs> AuthManager::pending_login() const {
  std::lock_guard lock(session_mutex_);
  return inner_.pending_login;
}

bool AuthManager::sign_in_pending() const {
  std::lock_guard lock(session_mutex_);
  return inner_.pending_login.has_value();
}

std::optional<std::string> AuthManager::after_auth_path() const {
  std::lock_guard lock(session_mutex_);
  return inner_.after_auth_path;
}

// The API client's copy of the token changes under the session lock, so the two copies
// never disagree: a sign-out racing a sign-in ends either signed out without a token or
// signed in with one.
void AuthManager::apply_signed_in(std::string access_token, std::optional<std::string> organization_id,
                                  std::optional<std::string> member_id) {
  // The previous state is noted under the lock and the listener is told after its release, so a
  // listener may call back into the manager without meeting a held session_mutex_.
  SessionState before = SessionState::Unknown;
  {
    std::lock_guard lock(session_mutex_);
    before = inner_.state;
    // Must come before the next statement, which moves access_token away.
    api_.set_access_token(access_token);
    manager::apply_signed_in(inner_, std::move(access_token), std::move(organization_id), std::move(member_id));
  }
  tell_if_storage_usable_again(before, SessionState::SignedIn);
}

void AuthManager::tell_if_storage_usable_again(SessionState before, SessionState after) const {
  // Fires only on the step out of StorageUnavailable, so a change between two other states, or
  // staying unavailable, tells nobody. An unset listener is allowed.
  if (before != SessionState::StorageUnavailable || after == SessionState::StorageUnavailable ||
      !options_.storage_usable_again)
    return;
  try {
    options_.storage_usable_again();
  } catch (...) {
    // The listener's trouble is not the session's.
  }
}

// Runs `change` on the record with session_mutex_ held, so `change` must not call methods that
// lock it again. It may also leave the record alone: then the states before and after agree and no
// listener is called. Returns the state found before the change.
template <class Change>
SessionState AuthManager::end_session_with(Change&& change) {
  SessionState before = SessionState::Unknown;
  SessionState after = SessionState::Unknown;
  bool ended = false;
  {
    std::lock_guard lock(session_mutex_);
    before = inner_.state;
    std::forward<Change>(change)(inner_);
    after = inner_.state;
    // The client's copy of the token goes with the session, under the same lock.
    if (!session_may_exist(inner_.state)) api_.set_access_token(std::nullopt);
    // The first answer after start (from Unknown) is the start-up's own to show.
    ended = before != SessionState::Unknown && session_may_exist(before) && !session_may_exist(inner_.state);
  }
  // From here on the lock is free and the decisions rest on values noted under it, so a racing
  // change cannot alter what this call reports.
  tell_if_storage_usable_again(before, after);
  if (ended && options_.session_ended) {
    try {
      options_.session_ended();
    } catch (...) {
      // The listener's trouble is not the session's.
    }
  }
  return before;
}

void AuthManager::mark_signed_out(std::string_view reason) {
  (void)end_session_with([reason](AuthInner& inner) { manager::mark_signed_out(inner, reason); });
}

void AuthManager::mark_signed_out_preserving_user_logout(std::string_view reason) {
  (void)end_session_with(
      [reason](AuthInner& inner) { manager::mark_signed_out_preserving_user_logout(inner, reason); });
}

// `before` is read under the same lock as the change, so of two racing calls only the first sees
// another state and tells the listener. If a session ended by this, session_ended is called ahead
// of storage_unavailable.
void AuthManager::mark_storage_unavailable() {
  const SessionState before = end_session_with([](AuthInner& inner) { manager::mark_storage_unavailable(inner); });
  const bool newly_unavailable = before != SessionState::StorageUnavailable;
  if (newly_unavailable && options_.storage_unavailable) {
    try {
      options_.storage_unavailable();
    } catch (...) {
      // The listener's trouble is not the session's.
    }
  }
}

void AuthManager::invalidate_scope() {
  std::lock_guard lock(session_mutex_);
  manager::invalidate_scope(inner_);
}

bool AuthManager::is_current_member(std::string_view member_id) const {
  std::lock_guard lock(session_mutex_);
  return manager::is_current_member(inner_, member_id);
}

// Judged and recorded within one hold of the lock, so the ids of an answer cannot be accepted for
// a session that changes halfway.
bool AuthManager::accept_desktop_state_scope(const AuthScope& scope, std::string_view organization_id,
                                             std::string_view member_id) {
  std::lock_guard lock(session_mutex_);
  return manager::accept_desktop_state_scope(inner_, scope, organization_id, member_id);
}

// ---- the keychain, always on the keyring pool --------------------------------------------

// The keychain calls are named before co_await: g++ 12 destroys a lambda temporary inside a
// co_await expression twice.
asio::awaitable<std::expected<void, SecureStoreError>> AuthManager::store_refresh_token(std::string token) {
  // The call captures its own copy of store_ and the token, so it stays valid on the pool thread
  // even if this coroutine is destroyed while the keyring is still busy.
  auto call = [store = store_, token = std::move(token)] { return store->store(kRefreshTokenKey, token); };
  co_return co_await support::run_blocking(*keyring_pool_, std::move(call));
}

// May take long: KeyringSecureStore::load follows a "nothing found" with up to two more keyring
// calls, each with its own time-out. On the pool this blocks no thread of the executor.
asio::awaitable<std::expected<std::string, SecureStoreError>> AuthManager::load_refresh_token() {
  auto call = [store = store_] { return store->load(kRefreshTokenKey); };
  co_return co_await support::run_blocking(*keyring_pool_, std::move(call));
}

// With KeyringSecureStore, removing an item that does not exist succeeds, so callers need not
// check for one first.
asio::awaitable<std::expected<void, SecureStoreError>> AuthManager::remove_refresh_token() {
  auto call = [store = store_] { return store->remove(kRefreshTokenKey); };
  co_return co_await support::run_blocking(*keyring_pool_, std::move(call));
}

asio::awaitable<void> AuthManager::force_sign_out(std::string_view reason) {
  // Under the refresh lock, so it cannot interleave with a refresh or a sign-in storing
  // a new refresh token.
  auto guard = co_await refresh_lock_.lock();
  // The lambda captures nothing and takes all it needs as parameters, because those are kept in
  // the coroutine's frame while captures would go with the closure. `word` is only a view, so the
  // text behind `reason` must outlive the task, even when the waiter is cancelled.
  auto work = [](std::shared_ptr<AuthManager> self, AsyncMutex::Guard held,
                 std::string_view word) -> asio::awaitable<bool> {
    (void)held;
    (void)co_await self->remove_refresh_token();
    // Reached whatever the removal returned: here the session ends even if the keyring could not
    // delete the item, unlike in logout_locked.
    self->mark_signed_out(word);
    // The value carries no news; run_to_end keeps a T in an optional, which void cannot be.
    co_return true;
  };
  auto task = work(shared_from_this(), std::move(guard), reason);
  (void)co_await run_to_end(executor_, std::move(task));
}

// ---- sign-in -------------------------------------------------------------------------------

std::expected<std::string, AuthError> AuthManager::begin_login_for_path(std::optional<std::string_view> path) {
  // Held throughout, so two quick calls share one login: the second finds the proofs of the first
  // and returns the same URL. The path of the first call stays too; a later one is used only if
  // none is recorded. If the proofs cannot be made, nothing is recorded.
  std::lock_guard lock(session_mutex_);
  if (!inner_.pending_login) {
    auto proofs = pkce::generate(options_.random);
    if (!proofs) return std::unexpected(AuthError{AuthError::Rng{std::move(proofs.error())}});
    inner_.pending_login = std::move(*proofs);
    inner_.after_auth_path = manager::normalize_after_auth_path(path);
  } else if (!inner_.after_auth_path) {
    inner_.after_auth_path = manager::normalize_after_auth_path(path);
  }
  // A reference into inner_, valid only under the lock, so the URL is put together before
  // returning. It carries the code challenge; the verifier is kept back until handle_callback
  // sends it with the grant.
  const LoginProofs& proofs = *inner_.pending_login;
  return config_.web_app_url + "/desktop/authorize?state=" + proofs.state + "&device_nonce=" + proofs.device_nonce +
         "&code_challenge=" + proofs.code_challenge;
}

asio::awaitable<std::expected<std::string, AuthError>> AuthManager::handle_callback(deep_link::AuthCallback callback) {
  LoginProofs proofs;
  std::string return_path;
  {
    // Checking the state and taking the proofs happen under one lock, so a login is used once: a
    // second callback for it finds none pending.
    std::lock_guard lock(session_mutex_);
    if (!inner_.pending_login) co_return std::unexpected(AuthError{AuthError::NoPendingLogin{}});
    // A mismatch returns before anything is taken, so a stray callback leaves the login pending
    // and the right one can still complete it.
    if (!support::constant_time_equal(callback.state, inner_.pending_login->state)) {
      co_return std::unexpected(AuthError{AuthError::StateMismatch{}});
    }
    // Taken before the exchange and not put back if it fails; another attempt then begins with new
    // proofs.
    proofs = std::move(*inner_.pending_login);
    inner_.pending_login.reset();
    return_path = inner_.after_auth_path.value_or(std::string(kDefaultReturnPath));
    inner_.after_auth_path.reset();
  }

  api::dto::DesktopExchangeRequest request;
  request.grant = std::move(callback.grant);
  request.state = std::move(proofs.state);
  request.device_nonce = std::move(proofs.device_nonce);
  request.code_verifier = std::move(proofs.code_verifier);
  request.device_id = std::move(proofs.device_id);
  request.device_platform = std::string(config::kPlatformWord);
  request.app_version = std::string(config::kAppVersion);
  auto answer = co_await api_.exchange_code(request);
  if (!answer) co_return std::unexpected(AuthError{AuthError::Api{std::move(answer.error())}});

  // Storing the new refresh token and applying the session happen under the refresh lock:
  // a refresh of the old session still in flight can then not overwrite the new token.
  auto guard = co_await refresh_lock_.lock();
  // The guard goes into the work itself, so the lock is held until the token is stored and the
  // session applied, even if the caller stops waiting.
  auto task = holding(shared_from_this(), keep_session_locked(std::move(guard), std::move(*answer)));
  auto kept = co_await run_to_end(executor_, std::move(task));
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  co_return return_path;
}

// Stores first and touches the session second: if the keyring refuses, the error is returned and
// the session in memory stays as it was.
asio::awaitable<std::expected<void, AuthError>> AuthManager::keep_session_locked(
    AsyncMutex::Guard guard, api::dto::DesktopSessionTokens tokens) {
  (void)guard;
  auto stored = co_await store_refresh_token(tokens.refresh_token);
  if (!stored) co_return std::unexpected(AuthError{AuthError::SecureStore{std::move(stored.error())}});
  invalidate_scope();
  apply_signed_in(std::move(tokens.access_token), std::move(tokens.session.organization_id),
                  std::move(tokens.session.identity.id));
  co_return std::expected<void, AuthError>{};
}

// ---- organization switch -------------------------------------------------------------------

asio::awaitable<AsyncMutex::Guard> AuthManager::begin_organization_switch() {
  // This is another lock than refresh_lock_, so a caller may hold the guard while it calls
  // select_organization, which takes the refresh lock itself.
  co_return co_await organization_lock_.lock();
}

asio::awaitable<std::expected<void, AuthError>> AuthManager::select_organization(std::string organization_id) {
  auto guard = co_await refresh_lock_.lock();
  auto task = holding(shared_from_this(), select_organization_locked(std::move(guard), std::move(organization_id)));
  co_return co_await run_to_end(executor_, std::move(task));
}

asio::awaitable<std::expected<void, AuthError>> AuthManager::select_organization_locked(AsyncMutex::Guard guard,
                                                                                        std::string organization_id) {
  (void)guard;
  // Done before the request goes out, so the old scope is given up even when the server refuses
  // the switch.
  invalidate_scope();
  const api::dto::OrganizationSelectRequest request(std::move(organization_id));
  auto answer = co_await api_.select_organization(request);
  if (!answer) co_return std::unexpected(AuthError{AuthError::Api{std::move(answer.error())}});
  // The switch replaces the access token only; nothing is written to the keyring, and no member id
  // is passed on.
  apply_signed_in(std::move(answer->access_token), std::move(answer->organization_id), std::nullopt);
  co_return std::expected<void, AuthError>{};
}

// ---- refresh -------------------------------------------------------------------------------

asio::awaitable<std::expected<void, RefreshOutcome>> AuthManager::refresh_access_token(bool force) {
  auto guard = co_await refresh_lock_.lock();
  // refresh_locked takes no guard, so the overload of holding with a guard keeps the lock for it.
  auto task = holding(shared_from_this(), std::move(guard), refresh_locked(force));
  co_return co_await run_to_end(executor_, std::move(task));
}

// The caller must hold refresh_lock_. after_unauthorized_locked calls this directly because
// refresh_access_token would wait for the lock it already has. `force` skips the early return and
// is needed when the client still holds a token the server has refused.
asio::awaitable<std::expected<void, RefreshOutcome>> AuthManager::refresh_locked(bool force) {
  // A caller that waited behind another task's refresh finds the fresh token here.
  if (!force && api_.has_access_token()) co_return std::expected<void, RefreshOutcome>{};

  auto loaded = co_await load_refresh_token();
  if (!loaded) {
    // Only a store that answers "no such item" signs out. A locked, silent or absent keyring may
    // still hold a token, so it gives StorageUnavailable and nothing is deleted.
    if (is_not_found(loaded.error())) {
      mark_signed_out_preserving_user_logout(reason::kRefreshNotFound);
      co_return std::unexpected(signed_out_outcome());
    }
    mark_storage_unavailable();
    co_return std::unexpected(RefreshOutcome{RefreshOutcome::Kind::Storage, {}, std::move(loaded.error())});
  }

  const api::dto::DesktopRefreshRequest request(std::move(*loaded));
  auto answer = co_await api_.refresh(request);
  if (answer) {
    // An answer without a new refresh token leaves the stored one in place.
    if (!answer->refresh_token.empty()) {
      // Stored before the session is applied, so a session is not shown as signed in with a
      // refresh token that was not kept.
      auto stored = co_await store_refresh_token(answer->refresh_token);
      // The item still in the keyring is the one the server has just replaced, so it is removed
      // too. The removal's own result is ignored, as storage is reported unavailable either way.
      if (!stored) {
        (void)co_await remove_refresh_token();
        mark_storage_unavailable();
        co_return std::unexpected(RefreshOutcome{RefreshOutcome::Kind::Storage, {}, std::move(stored.error())});
      }
    }
    apply_signed_in(std::move(answer->access_token), std::move(answer->session.organization_id),
                    std::move(answer->session.identity.id));
    co_return std::expected<void, RefreshOutcome>{};
  }
  // The server has refused the refresh token itself, so keeping it would only repeat the refusal.
  // Other failures, such as a 503 or a lost connection, go on below and keep the item for a later
  // attempt.
  if (answer.error().is_status(400) || answer.error().is_status(401)) {
    (void)co_await remove_refresh_token();
    mark_signed_out(reason::kRefreshRejected);
    co_return std::unexpected(signed_out_outcome());
  }
  SessionState before = SessionState::Unknown;
  {
    std::lock_guard lock(session_mutex_);
    before = inner_.state;
    // Set directly, not through end_session_with: the client keeps whatever token it has and
    // session_ended is not called.
    inner_.state = SessionState::Degraded;
  }
  // The refresh token was read from the keyring a moment ago, so storage counts as usable again
  // although the server could not be used.
  tell_if_storage_usable_again(before, SessionState::Degraded);
  co_return std::unexpected(RefreshOutcome{RefreshOutcome::Kind::Api, std::move(answer.error()), {}});
}

// ---- after a 401 -------------------------------------------------------------------------

asio::awaitable<AuthManager::AfterUnauthorized> AuthManager::after_unauthorized(AuthScope scope,
                                                                                std::optional<std::string> sent_token,
                                                                                bool may_refresh,
                                                                                std::string_view reason) {
  // Several operations may wait here with a 401 for the same token; they are let through one at a
  // time, and each then judges the session as the one before left it.
  auto guard = co_await refresh_lock_.lock();
  auto task = holding(shared_from_this(), after_unauthorized_locked(std::move(guard), std::move(scope),
                                                                    std::move(sent_token), may_refresh, reason));
  co_return co_await run_to_end(executor_, std::move(task));
}

// Under the refresh lock the scope cannot move except by this task: sign-in, sign-out, the
// organization switch and every refresh take the same lock.
asio::awaitable<AuthManager::AfterUnauthorized> AuthManager::after_unauthorized_locked(
    AsyncMutex::Guard guard, AuthScope scope, std::optional<std::string> sent_token, bool may_refresh,
    std::string_view reason) {
  (void)guard;
  using Kind = AfterUnauthorized::Kind;
  // Comes before the token check: a later sign-in also brings another token, which would otherwise
  // look like a renewal and let the old operation be sent again in the new session.
  if (!this->scope().same_session(scope)) co_return AfterUnauthorized{Kind::ScopeEnded};
  // Example: two operations sent token A and both met a 401. The first renews it to B; the second
  // then finds B where it sent A and retries without a refresh.
  if (api_.current_token() != sent_token) co_return AfterUnauthorized{Kind::Retry};
  if (may_refresh) {
    // Forced, because the client still holds the refused token and an unforced refresh would
    // return at once.
    auto refreshed = co_await refresh_locked(true);
    if (!refreshed) co_return AfterUnauthorized{Kind::RefreshFailed, std::move(refreshed.error())};
    co_return AfterUnauthorized{Kind::Retry};
  }
  (void)co_await remove_refresh_token();
  bool signed_out = false;
  (void)end_session_with([&](AuthInner& inner) {
    // Removing the item suspended this task, so the generation is compared again under the same
    // lock that marks the sign-out; a session of another generation is left alone.
    if (inner.generation != scope.generation) return;
    manager::mark_signed_out(inner, reason);
    signed_out = true;
  });
  co_return AfterUnauthorized{signed_out ? Kind::SignedOut : Kind::ScopeEnded};
}

// ---- authenticated operations --------------------------------------------------------------

asio::awaitable<api::ApiResult<void>> AuthManager::run_call_action(std::string call_id, CallAction action) const {
  // Whatever is not Accept is sent as a decline.
  if (action == CallAction::Accept) co_return co_await api_.accept_call(std::move(call_id));
  co_return co_await api_.decline_call(std::move(call_id));
}

asio::awaitable<CallActionOutcome> AuthManager::call_action(std::string call_id, CallAction action) {
  // Hands run_call_action a copy of the id on each send, since a retry needs it again. The
  // references stay valid because this coroutine's frame outlives the sends it awaits.
  auto op = [this, &call_id, action] { return run_call_action(call_id, action); };
  auto retried = with_refresh_retry<ApiResult<void>>(shared_from_this(), op, is_401<void>, reason::kCallAction);
  auto result = co_await std::move(retried);
  if (auto* done = std::get_if<0>(&result)) co_return *done ? CallActionOutcome::Success : CallActionOutcome::Failed;
  // Here only a refresh that ended signed out counts as SignedOut; storage trouble and API errors
  // are both Failed.
  if (auto* refresh = std::get_if<1>(&result)) {
    co_return refresh->kind == RefreshOutcome::Kind::SignedOut ? CallActionOutcome::SignedOut
                                                               : CallActionOutcome::Failed;
  }
  // The session the call belonged to has ended. If somebody has signed in since, the user is not
  // signed out, and the action merely failed.
  if (result.index() == 3 && !signed_out_now()) co_return CallActionOutcome::Failed;
  co_return CallActionOutcome::SignedOut;
}

asio::awaitable<api::ApiResult<void>> AuthManager::run_status_write(std::optional<std::string> status_key) const {
  // No key means clear the status. The key may be moved from because this is the coroutine's own
  // copy.
  if (status_key) {
    const api::dto::SetStatusRequest request(std::move(*status_key), std::string(kStatusReason));
    co_return co_await api_.set_status(request);
  }
  co_return co_await api_.clear_status();
}

asio::awaitable<StatusWriteOutcome> AuthManager::status_write(std::optional<std::string> status_key) {
  auto written = status_write_result(std::move(status_key));
  const auto result = co_await std::move(written);
  co_return result.outcome;
}

// Sorts a failure by what is known of the write: refused by the server, not sent, or possibly
// carried out with the answer missing.
asio::awaitable<StatusWriteResult> AuthManager::status_write_result(std::optional<std::string> status_key) {
  using Outcome = StatusWriteOutcome;
  auto op = [this, &status_key] { return run_status_write(status_key); };
  auto retried = with_refresh_retry<ApiResult<void>>(shared_from_this(), op, is_401<void>, reason::kStatusWrite);
  auto result = co_await std::move(retried);
  if (auto* done = std::get_if<0>(&result)) {
    if (*done) co_return StatusWriteResult{Outcome::Written};
    const ApiError& error = done->error();
    // Tested ahead of the general case below, which would report a 403 as Refused with its number.
    // A 409, for instance, becomes Refused with 409.
    if (error.is_status(403)) co_return StatusWriteResult{Outcome::NotAllowed};
    if (const auto* status = error.status()) co_return StatusWriteResult{Outcome::Refused, status->status};
    if (const auto* transport = error.transport()) {
      // A request that never left cannot have changed anything, so this is a plain failure. Once
      // sent, the status may have been written: a time-out gives Unconfirmed, another break Lost.
      if (transport->unsent) co_return StatusWriteResult{Outcome::Failed};
      co_return StatusWriteResult{transport->timed_out ? Outcome::Unconfirmed : Outcome::Lost};
    }
    // The answer body is never read, so no 2xx answer fails to decode; kept as unsure.
    co_return StatusWriteResult{Outcome::Lost};
  }
  if (auto* refresh = std::get_if<1>(&result)) {
    co_return StatusWriteResult{refresh->kind == RefreshOutcome::Kind::SignedOut ? Outcome::SignedOut
                                                                                 : Outcome::Failed};
  }
  if (result.index() == 3 && !signed_out_now()) co_return StatusWriteResult{Outcome::Failed};
  co_return StatusWriteResult{Outcome::SignedOut};
}

asio::awaitable<std::expected<DesktopStateReady, DesktopStateError>> AuthManager::try_desktop_state(AuthScope scope) {
  // Taken before the request, so the elapsed time covers the whole round trip.
  const auto started = options_.now();
  auto answer = co_await api_.desktop_state();
  // Checked ahead of the error: a late 401 for an earlier generation becomes ScopeChanged, not
  // Unauthorized, and so triggers no renewal.
  if (this->scope().generation != scope.generation) co_return std::unexpected(DesktopStateError::ScopeChanged);
  if (!answer) co_return std::unexpected(manager::classify(answer.error()));
  // Another version may give the fields another meaning, so nothing is read from it.
  if (answer->version != 1) co_return std::unexpected(DesktopStateError::Other);
  // The lock was released after the generation check above, so the scope is passed again and
  // judged together with the ids.
  if (!accept_desktop_state_scope(scope, answer->organization_id, answer->member_id)) {
    co_return std::unexpected(DesktopStateError::Other);
  }
  co_return manager::ready_fields(*answer, options_.now() - started);
}

asio::awaitable<DesktopState> AuthManager::fetch_state() {
  using Result = std::expected<DesktopStateReady, DesktopStateError>;
  const AuthScope taken = scope();
  auto op = [this, &taken] { return try_desktop_state(taken); };
  // Only Unauthorized leads to a renewal; ScopeChanged, Other and OrganizationNeeded end the loop
  // as answers.
  auto unauthorized = [](const Result& r) { return !r && r.error() == DesktopStateError::Unauthorized; };
  auto retried = with_refresh_retry<Result>(shared_from_this(), op, unauthorized, reason::kState);
  auto result = co_await std::move(retried);
  if (auto* done = std::get_if<0>(&result)) {
    if (*done) co_return DesktopState(std::move(**done));
    if (done->error() == DesktopStateError::OrganizationNeeded) co_return desktop_state::OrganizationRequired{};
    // Takes in a changed scope, an unknown version and a 401 on the last permitted send.
    co_return desktop_state::Offline{};
  }
  if (auto* refresh = std::get_if<1>(&result)) {
    switch (refresh->kind) {
      case RefreshOutcome::Kind::SignedOut:
        co_return desktop_state::SignedOut{};
      case RefreshOutcome::Kind::Storage:
        co_return desktop_state::SecureStorageUnavailable{};
      case RefreshOutcome::Kind::Api:
        co_return desktop_state::Offline{};
    }
  }
  // The session the fetch began in ended under it: like an answer for another scope.
  if (result.index() == 3) co_return desktop_state::Offline{};
  // Left for index 2: a 401 came back after the renewal and the session was signed out.
  co_return desktop_state::SignedOut{};
}

// Reads a single page and does not follow the cursor; has_more tells that further notifications
// exist.
asio::awaitable<api::ApiResult<CatchUpPage>> AuthManager::try_notification_catch_up(std::uint32_t limit) const {
  auto answer = co_await api_.list_notifications(limit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  CatchUpPage page;
  page.has_more = answer->next_cursor.has_value();
  page.listed_ids.reserve(answer->notifications.size());
  for (auto& item : answer->notifications) {
    // The id is copied before the next line may move the item away. listed_ids names all
    // notifications of the page, `items` only those neither read nor archived: of three, one read
    // and one archived, it keeps three ids and one item.
    page.listed_ids.push_back(item.id);
    if (!item.read_at && !item.archived_at) page.items.push_back(std::move(item));
  }
  co_return page;
}

asio::awaitable<std::expected<CatchUpPage, CatchUpFetchFailure>> AuthManager::fetch_notification_catch_up(
    std::uint32_t limit) {
  auto op = [this, limit] { return try_notification_catch_up(limit); };
  auto retried =
      with_refresh_retry<ApiResult<CatchUpPage>>(shared_from_this(), op, is_401<CatchUpPage>, reason::kCatchUp);
  auto result = co_await std::move(retried);
  if (auto* done = std::get_if<0>(&result)) {
    if (*done) co_return std::move(**done);
    // No organization chosen yet: nothing to catch up on, which is not a failure.
    if (ends_with_organization_code(done->error())) co_return CatchUpPage{};
    co_return std::unexpected(CatchUpFetchFailure::Transient);
  }
  if (auto* refresh = std::get_if<1>(&result)) {
    // Kept apart from Transient so the caller can tell a keyring that cannot be read from a
    // network or server failure.
    if (refresh->kind == RefreshOutcome::Kind::Storage) co_return std::unexpected(CatchUpFetchFailure::KeyringUnavailable);
    co_return std::unexpected(refresh->kind == RefreshOutcome::Kind::SignedOut ? CatchUpFetchFailure::SignedOut
                                                                               : CatchUpFetchFailure::Transient);
  }
  if (result.index() == 3 && !signed_out_now()) co_return std::unexpected(CatchUpFetchFailure::Transient);
  co_return std::unexpected(CatchUpFetchFailure::SignedOut);
}

asio::awaitable<std::expected<std::string, TicketFailure>> AuthManager::create_realtime_ticket() {
  // The ticket request is made anew on each send, so a ticket always comes from the send that
  // succeeded.
  auto op = [this] { return api_.create_realtime_session(); };
  auto retried =
      with_refresh_retry<ApiResult<std::string>>(shared_from_this(), op, is_401<std::string>, reason::kRealtimeTicket);
  auto result = co_await std::move(retried);
  if (auto* done = std::get_if<0>(&result)) {
    if (*done) co_return std::move(**done);
    co_return std::unexpected(TicketFailure::Transient);
  }
  if (auto* refresh = std::get_if<1>(&result)) {
    if (refresh->kind == RefreshOutcome::Kind::Storage) co_return std::unexpected(TicketFailure::KeyringUnavailable);
    co_return std::unexpected(refresh->kind == RefreshOutcome::Kind::SignedOut ? TicketFailure::SignedOut
                                                                               : TicketFailure::Transient);
  }
  if (result.index() == 3 && !signed_out_now()) co_return std::unexpected(TicketFailure::Transient);
  co_return std::unexpected(TicketFailure::SignedOut);
}

// ---- the user's sign-out -------------------------------------------------------------------

asio::awaitable<std::expected<void, AuthError>> AuthManager::logout() {
  // Held across every step: a refresh in flight finishes first, and none can start until
  // the session is signed out, so nothing signs the user back in behind their back.
  auto guard = co_await refresh_lock_.lock();
  auto task = holding(shared_from_this(), logout_locked(std::move(guard)));
  co_return co_await run_to_end(executor_, std::move(task));
}

// Takes no lock, so it can also cut short a task that holds the refresh lock. With
// KeyringSecureStore, cancel_pending answers waiting keyring calls at once and makes later ones
// fail.
void AuthManager::shutdown() {
  api_.shutdown();
  store_->cancel_pending();
}

// Reads the scope afresh, so it speaks of the session that exists now, not of the one an operation
// began in.
bool AuthManager::signed_out_now() const {
  return scope().signed_out;
}

asio::awaitable<std::expected<void, AuthError>> AuthManager::logout_locked(AsyncMutex::Guard guard) {
  (void)guard;
  // The token is loaded only to tell the server. If it cannot be read, or the server does not
  // answer well, the sign-out goes on, so it also works offline.
  auto loaded = co_await load_refresh_token();
  if (loaded) (void)co_await api_.logout(std::move(*loaded));
  auto removed = co_await remove_refresh_token();
  // A token left in the keyring could sign the user in again at the next refresh, so a failed
  // removal is returned as an error and the session is not marked signed out.
  if (!removed) co_return std::unexpected(AuthError{AuthError::SecureStore{std::move(removed.error())}});
  mark_signed_out(reason::kUserLogout);
  co_return std::expected<void, AuthError>{};
}

}  // namespace brisel::auth

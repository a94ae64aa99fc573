#include "auth/keyring_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace brisel::auth {
namespace {

const SecretSchema* refresh_token_schema() {
  static const SecretSchema schema = {"com.brisellabs.work.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretFree {
  void operator()(gchar* s) const noexcept { secret_password_free(s); }
};
using SecretPtr = std::unique_ptr<gchar, SecretFree>;

struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};

SecureStoreError backend(std::string_view what, const GError* error) {
  std::string text(what);
  if (error != nullptr && error->message != nullptr) {
    text += ": ";
    text += error->message;
  }
  return SecureStoreBackend{std::move(text)};
}

SecureStoreError timed_out() {
  return SecureStoreBackend{"the keyring did not answer in time"};
}

SecureStoreError cancelled_at_exit() {
  return SecureStoreBackend{"the keyring call was cancelled: the application is ending"};
}

SecureStoreError locked() {
  return SecureStoreBackend{"the login keyring is locked and could not be unlocked"};
}

}  // namespace

// ---- the keyring's thread ------------------------------------------------------------------
//
// Every keyring call of the process runs asynchronously on one thread that iterates its own
// GLib main context without pause. A caller (a thread of the keyring pool) hands its call
// over and waits for the answer, which always comes: the call's own, a time-out after the
// grace that follows cancelling it, or a cancellation at exit. A call that libsecret has
// not finished when its caller got an answer stays with this thread and is released the
// moment libsecret returns, since the context keeps being iterated.
class KeyringSecureStore::Loop {
 public:
  struct Outcome {
    GAsyncResult* result = nullptr;  // none when the call did not finish in time or was cancelled at exit
    bool timed_out = false;          // with no result: cut off by the time-out and its grace
  };
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
  using Finish = std::function<void(Outcome)>;

  static Loop& instance() {
    // One for the process, never destroyed: libsecret's shared service object belongs to the
    // context it was made in, and a call may still be out when static destructors run.
    static Loop* loop = new Loop();
    return *loop;
  }

  // Runs one call for `owner` and waits for its answer; `finish` runs exactly once, on the
  // loop's thread, before this returns.
  void run(std::uint64_t owner, const Options& timing, Start start, Finish finish) {
    auto call = std::make_shared<Call>();
    call->owner = owner;
    call->timeout = timing.timeout;
    call->grace = timing.grace;
    call->start = std::move(start);
    call->finish = std::move(finish);
    if (!invoke([this, call] { begin(call); })) {
      call->finish(Outcome{});
      return;
    }
    std::unique_lock lock(call->mutex);
    call->answered_cv.wait(lock, [&] { return call->answered; });
  }

  // Answers every call of `owner` at once (as cancelled) and cancels it in libsecret.
  void cancel_owner(std::uint64_t owner) {
    static_cast<void>(invoke([this, owner] {
      cancelled_owners_.insert(owner);
      for (const auto& call : active_) {
        if (call->owner != owner) continue;
        g_cancellable_cancel(call->cancellable.get());
        answer(*call, Outcome{});
      }
    }));
  }

  // Calls libsecret has not finished (`only_in_grace`: of them, those in their grace).
  [[nodiscard]] std::size_t unfinished_calls(bool only_in_grace) {
    std::atomic<std::size_t> count{0};
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable cv;
    if (!invoke([&] {
          count = static_cast<std::size_t>(
              std::ranges::count_if(active_, [&](const auto& call) { return !only_in_grace || call->in_grace; }));
          std::lock_guard lock(m);
          done = true;
          cv.notify_all();
        }))
      return 0;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done.load(); });
    return count;
  }

 private:
  struct Call {
    std::uint64_t owner = 0;
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds grace{};
    bool in_grace = false;  // past the time-out, its caller not answered yet
    Start start;
    Finish finish;
    std::unique_ptr<GCancellable, ObjectUnref> cancellable{g_cancellable_new()};
    GSource* timer = nullptr;

    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;  // written under mutex, by the loop's thread only
  };

  Loop() {
    context_ = g_main_context_new();
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      for (;;) g_main_context_iteration(context_, TRUE);
    }).detach();
  }

  // Runs `fn` on the loop's thread.
  bool invoke(std::function<void()> fn) {
    auto* held = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    const bool attached = g_source_attach(source, context_) != 0;
    g_source_unref(source);
    return attached;
  }

  void answer(Call& call, Outcome outcome) {
    if (call.answered) return;
    call.in_grace = false;
    try {
      call.finish(outcome);
    } catch (...) {
    }
    call.finish = nullptr;  // it refers to the caller's frame, which is about to go
    std::lock_guard lock(call.mutex);
    call.answered = true;
    call.answered_cv.notify_all();
  }

  void clear_timer(Call& call) {
    if (call.timer == nullptr) return;
    g_source_destroy(call.timer);
    g_source_unref(call.timer);
    call.timer = nullptr;
  }

  void set_timer(const std::shared_ptr<Call>& call, std::chrono::milliseconds after, GSourceFunc fire) {
    clear_timer(*call);
    call->timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(1, after.count())));
    g_source_set_callback(call->timer, fire, new Pending{this, call},
                          [](gpointer data) { delete static_cast<Pending*>(data); });
    g_source_attach(call->timer, context_);
  }

  // What a timer or libsecret's callback holds: the loop and the call.
  struct Pending {
    Loop* loop;
    std::shared_ptr<Call> call;
  };

  void begin(const std::shared_ptr<Call>& call) {
    if (cancelled_owners_.contains(call->owner)) {
      answer(*call, Outcome{});
      return;
    }
    active_.insert(call);
    try {
      call->start(call->cancellable.get(), &Loop::on_done, new Pending{this, call});
    } catch (...) {
      // Nothing was started: libsecret will never call back.
      active_.erase(call);
      answer(*call, Outcome{});
      return;
    }
    set_timer(call, call->timeout, &Loop::on_timeout);
  }

  static void on_done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Loop* loop = pending->loop;
    auto& call = pending->call;
    loop->clear_timer(*call);
    loop->answer(*call, Outcome{result, false});
    loop->active_.erase(call);
  }

  // The time-out is not yet a failure: a call may be finishing just then (a store whose
  // unlock prompt the user is answering). It gets a short grace, uncancelled, because
  // libsecret reports a call cancelled even when its work went through; a store that went
  // through must never be reported failed, or the refresh would delete the token it kept.
  static gboolean on_timeout(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    Loop* loop = pending->loop;
    auto call = pending->call;
    call->timer = nullptr;  // this source ends when the callback returns
    g_source_unref(g_main_current_source());
    call->in_grace = true;
    loop->set_timer(call, call->grace, &Loop::on_grace_over);
    return G_SOURCE_REMOVE;
  }

  // Past the grace the caller is answered, and the call is cancelled; it stays here until
  // libsecret returns (a cancelled D-Bus call returns at once).
  static gboolean on_grace_over(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    Loop* loop = pending->loop;
    auto call = pending->call;
    call->timer = nullptr;
    g_source_unref(g_main_current_source());
    loop->answer(*call, Outcome{nullptr, true});
    g_cancellable_cancel(call->cancellable.get());
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_ = nullptr;
  // Touched on the loop's thread only.
  std::set<std::shared_ptr<Call>> active_;
  std::set<std::uint64_t> cancelled_owners_;
};

namespace {

std::atomic<std::uint64_t> next_store_id{0};

}  // namespace

KeyringSecureStore::KeyringSecureStore() : KeyringSecureStore(Options{}) {}

KeyringSecureStore::KeyringSecureStore(Options options) : options_(options), id_(++next_store_id) {}

void KeyringSecureStore::cancel_pending() {
  cancelled_.store(true);
  Loop::instance().cancel_owner(id_);
}

std::size_t KeyringSecureStore::unfinished_calls() {
  return Loop::instance().unfinished_calls(false);
}

std::size_t KeyringSecureStore::calls_in_grace() {
  return Loop::instance().unfinished_calls(true);
}

std::expected<void, SecureStoreError> KeyringSecureStore::store(std::string_view key, std::string_view secret) {
  if (cancelled_) return std::unexpected(cancelled_at_exit());
  const std::string account(key);
  const std::string value(secret);
  std::expected<void, SecureStoreError> outcome = std::unexpected(timed_out());
  Loop::instance().run(
      id_, options_,
      [&account, &value](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_store(refresh_token_schema(), SECRET_COLLECTION_DEFAULT, "Brisel Work sign-in", value.c_str(),
                              cancellable, callback, data, "service", kKeyringService.data(), "account",
                              account.c_str(), nullptr);
      },
      [this, &outcome](Loop::Outcome done) {
        if (done.result == nullptr) {
          outcome = std::unexpected(done.timed_out ? timed_out() : gone());
          return;
        }
        GError* raw = nullptr;
        const gboolean ok = secret_password_store_finish(done.result, &raw);
        ErrorPtr error(raw);
        if (ok && !error) {
          outcome = {};
        } else {
          outcome = std::unexpected(backend("storing the item failed", error.get()));
        }
      });
  return outcome;
}

// Whether an item for the account exists that could not be read: the collection holding it
// is locked and nothing could unlock it. Such an item is no proof that there is no token.
std::expected<bool, SecureStoreError> KeyringSecureStore::locked_item_exists(const std::string& account) {
  std::expected<bool, SecureStoreError> outcome = std::unexpected(timed_out());
  Loop::instance().run(
      id_, options_,
      [&account](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_search(refresh_token_schema(), SECRET_SEARCH_ALL, cancellable, callback, data, "service",
                               kKeyringService.data(), "account", account.c_str(), nullptr);
      },
      [this, &outcome](Loop::Outcome done) {
        if (done.result == nullptr) {
          outcome = std::unexpected(done.timed_out ? timed_out() : gone());
          return;
        }
        GError* raw = nullptr;
        GList* items = secret_password_search_finish(done.result, &raw);
        ErrorPtr error(raw);
        const bool found = items != nullptr;
        g_list_free_full(items, g_object_unref);
        if (error) {
          outcome = std::unexpected(backend("searching the keyring failed", error.get()));
        } else {
          outcome = found;
        }
      });
  return outcome;
}

// Whether the collection a new item would go to is locked: a sign-in could not keep its
// token there.
std::expected<bool, SecureStoreError> KeyringSecureStore::default_collection_locked() {
  std::expected<bool, SecureStoreError> outcome = std::unexpected(timed_out());
  Loop::instance().run(
      id_, options_,
      [](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, callback,
                                    data);
      },
      [this, &outcome](Loop::Outcome done) {
        if (done.result == nullptr) {
          outcome = std::unexpected(done.timed_out ? timed_out() : gone());
          return;
        }
        GError* raw = nullptr;
        std::unique_ptr<SecretCollection, ObjectUnref> collection(
            secret_collection_for_alias_finish(done.result, &raw));
        ErrorPtr error(raw);
        if (error) {
          outcome = std::unexpected(backend("opening the keyring failed", error.get()));
        } else {
          // No default collection yet: storing creates one.
          outcome = collection && secret_collection_get_locked(collection.get());
        }
      });
  return outcome;
}

std::expected<std::string, SecureStoreError> KeyringSecureStore::load(std::string_view key) {
  if (cancelled_) return std::unexpected(cancelled_at_exit());
  const std::string account(key);
  std::expected<std::string, SecureStoreError> outcome = std::unexpected(timed_out());
  Loop::instance().run(
      id_, options_,
      [&account](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_lookup(refresh_token_schema(), cancellable, callback, data, "service", kKeyringService.data(),
                               "account", account.c_str(), nullptr);
      },
      [this, &outcome](Loop::Outcome done) {
        if (done.result == nullptr) {
          outcome = std::unexpected(done.timed_out ? timed_out() : gone());
          return;
        }
        GError* raw = nullptr;
        SecretPtr secret(secret_password_lookup_finish(done.result, &raw));
        ErrorPtr error(raw);
        if (error) {
          outcome = std::unexpected(backend("reading the item failed", error.get()));
        } else if (!secret) {
          outcome = std::unexpected(SecureStoreNotFound{});
        } else {
          outcome = std::string(secret.get());
        }
      });
  if (outcome || !is_not_found(outcome.error())) return outcome;

  // libsecret answers "nothing" both for a missing item and for one in a collection it
  // could not unlock (no prompt available): only the second is no reason to sign in again.
  auto hidden = locked_item_exists(account);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (*hidden) return std::unexpected(locked());
  auto collection_locked = default_collection_locked();
  if (!collection_locked) return std::unexpected(std::move(collection_locked.error()));
  if (*collection_locked) return std::unexpected(locked());
  return outcome;
}

std::expected<void, SecureStoreError> KeyringSecureStore::remove(std::string_view key) {
  if (cancelled_) return std::unexpected(cancelled_at_exit());
  const std::string account(key);
  std::expected<bool, SecureStoreError> removed = std::unexpected(timed_out());
  Loop::instance().run(
      id_, options_,
      [&account](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_clear(refresh_token_schema(), cancellable, callback, data, "service", kKeyringService.data(),
                              "account", account.c_str(), nullptr);
      },
      [this, &removed](Loop::Outcome done) {
        if (done.result == nullptr) {
          removed = std::unexpected(done.timed_out ? timed_out() : gone());
          return;
        }
        GError* raw = nullptr;
        const gboolean any = secret_password_clear_finish(done.result, &raw);  // false, no error: nothing to remove
        ErrorPtr error(raw);
        if (error) {
          removed = std::unexpected(backend("removing the item failed", error.get()));
        } else {
          removed = any != FALSE;
        }
      });
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) return {};
  // Nothing removed: either there was nothing, or the item sits in a locked collection.
  auto hidden = locked_item_exists(account);
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (*hidden) return std::unexpected(locked());
  return {};
}

SecureStoreError KeyringSecureStore::gone() const {
  return cancelled_ ? cancelled_at_exit() : SecureStoreError{SecureStoreBackend{"the keyring is not reachable"}};
}

}  // namespace brisel::auth

#include "auth/keyring_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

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

struct ContextUnref {
  void operator()(GMainContext* c) const noexcept { g_main_context_unref(c); }
};
struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
struct SourceDestroy {
  void operator()(GSource* s) const noexcept {
    g_source_destroy(s);
    g_source_unref(s);
  }
};

// One asynchronous keyring call, driven on a private main context of the calling thread
// so that it can be bounded by a time-out and cancelled. The state is shared with the
// callback: a call that ignores its cancellation may still complete after we gave up.
struct PendingCall {
  GAsyncResult* result = nullptr;
  bool done = false;

  ~PendingCall() {
    if (result != nullptr) g_object_unref(result);
  }

  static void on_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<std::shared_ptr<PendingCall>*>(data);
    (*self)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*self)->done = true;
    delete self;
  }
};

struct Outcome {
  GAsyncResult* result = nullptr;  // borrowed from the call
  bool timed_out = false;
};

template <class Start, class Finish>
auto run_bounded(std::chrono::milliseconds timeout, Start start, Finish finish) {
  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  std::unique_ptr<GCancellable, ObjectUnref> cancellable(g_cancellable_new());
  auto call = std::make_shared<PendingCall>();
  start(cancellable.get(), &PendingCall::on_done, new std::shared_ptr<PendingCall>(call));

  bool timed_out = false;
  std::unique_ptr<GSource, SourceDestroy> timer(
      g_timeout_source_new(static_cast<guint>(std::max<long long>(1, timeout.count()))));
  g_source_set_callback(
      timer.get(),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer.get(), context.get());

  while (!call->done && !timed_out) g_main_context_iteration(context.get(), TRUE);
  if (!call->done) {
    g_cancellable_cancel(cancellable.get());
    // A cancelled D-Bus call returns at once; give it a moment, then leave it behind.
    std::unique_ptr<GSource, SourceDestroy> grace(g_timeout_source_new(500));
    bool grace_over = false;
    g_source_set_callback(
        grace.get(),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &grace_over, nullptr);
    g_source_attach(grace.get(), context.get());
    while (!call->done && !grace_over) g_main_context_iteration(context.get(), TRUE);
  }
  timer.reset();
  auto value = finish(Outcome{call->done ? call->result : nullptr, timed_out});
  g_main_context_pop_thread_default(context.get());
  return value;
}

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

}  // namespace

std::expected<void, SecureStoreError> KeyringSecureStore::store(std::string_view key, std::string_view secret) {
  const std::string account(key);
  const std::string value(secret);
  return run_bounded(
      options_.timeout,
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_store(refresh_token_schema(), SECRET_COLLECTION_DEFAULT, "Brisel Work sign-in", value.c_str(),
                              cancellable, callback, data, "service", kKeyringService.data(), "account",
                              account.c_str(), nullptr);
      },
      [](Outcome outcome) -> std::expected<void, SecureStoreError> {
        if (outcome.result == nullptr || outcome.timed_out) return std::unexpected(timed_out());
        GError* raw = nullptr;
        const gboolean ok = secret_password_store_finish(outcome.result, &raw);
        ErrorPtr error(raw);
        if (!ok || error) return std::unexpected(backend("storing the item failed", error.get()));
        return {};
      });
}

std::expected<std::string, SecureStoreError> KeyringSecureStore::load(std::string_view key) {
  const std::string account(key);
  return run_bounded(
      options_.timeout,
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_lookup(refresh_token_schema(), cancellable, callback, data, "service", kKeyringService.data(),
                               "account", account.c_str(), nullptr);
      },
      [](Outcome outcome) -> std::expected<std::string, SecureStoreError> {
        if (outcome.result == nullptr || outcome.timed_out) return std::unexpected(timed_out());
        GError* raw = nullptr;
        SecretPtr secret(secret_password_lookup_finish(outcome.result, &raw));
        ErrorPtr error(raw);
        if (error) return std::unexpected(backend("reading the item failed", error.get()));
        if (!secret) return std::unexpected(SecureStoreNotFound{});
        return std::string(secret.get());
      });
}

std::expected<void, SecureStoreError> KeyringSecureStore::remove(std::string_view key) {
  const std::string account(key);
  return run_bounded(
      options_.timeout,
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_password_clear(refresh_token_schema(), cancellable, callback, data, "service", kKeyringService.data(),
                              "account", account.c_str(), nullptr);
      },
      [](Outcome outcome) -> std::expected<void, SecureStoreError> {
        if (outcome.result == nullptr || outcome.timed_out) return std::unexpected(timed_out());
        GError* raw = nullptr;
        secret_password_clear_finish(outcome.result, &raw);  // false with no error: nothing to remove
        ErrorPtr error(raw);
        if (error) return std::unexpected(backend("removing the item failed", error.get()));
        return {};
      });
}

}  // namespace brisel::auth

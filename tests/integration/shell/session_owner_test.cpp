// The assembled application's session owner when things are slow or stuck: a keyring that
// cannot be read, many requests held by the service at once, quitting with work in flight,
// and what a whole sign-in, refresh and sign-out leaves behind in text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/asio/use_awaitable.hpp>

#include "app_harness.hpp"
#include "shell/sign_in.hpp"
#include "support/async.hpp"
#include "support/json.hpp"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;
using auth::SessionState;
using devservice::Hold;
using devservice::ScriptedAnswer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotificationsPath = "/api/v1/notifications";

class SessionOwner : public ::testing::Test {
 protected:
  devservice::Service service_{};
  TempDir data_;
  std::shared_ptr<auth::MemorySecureStore> keychain_ = std::make_shared<auth::MemorySecureStore>();
  devservice::SeededUser user_ = service_.add_user({"ada@brisel.test", "Ada", {"Org A"}});

  std::unique_ptr<AppUnderTest> start(const std::function<void(shell::ShellOptions&)>& adjust = {}) {
    auto app = std::make_unique<AppUnderTest>(service_, keychain_, data_.path(), std::string{}, adjust);
    EXPECT_TRUE(app->backend().wait_ready());
    return app;
  }

  std::unique_ptr<AppUnderTest> start_signed_in() {
    keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
    auto app = start();
    EXPECT_TRUE(eventually([&] { return app->auth()->state() == SessionState::SignedIn; }));
    return app;
  }
};

template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(work));
}

// Runs `work` as a task of the application and gives its result.
template <class T>
std::future<T> on_runtime(const platform::AppHandle& app, boost::asio::awaitable<T> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  app.spawn(deliver(std::move(work), std::move(promise)));
  return future;
}

boost::asio::awaitable<bool> list_notifications(std::shared_ptr<auth::AuthManager> auth) {
  auto page = co_await auth->api().list_notifications(10);
  co_return page.has_value();
}

boost::asio::awaitable<bool> read_keyring(std::shared_ptr<boost::asio::thread_pool> pool,
                                          std::shared_ptr<auth::MemorySecureStore> keychain) {
  auto read = [keychain] { return keychain->load(kRefreshKey).has_value(); };
  co_return co_await support::run_blocking(*pool, std::move(read));
}

// ---- a keyring that cannot be read

TEST_F(SessionOwner, AnUnreadableKeyringIsToldOnceAndReadAgainOnFocusAndWake) {
  keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
  keychain_->set_faults({.load = "the login keyring is locked"});
  auto app = start();
  ASSERT_TRUE(eventually([&] { return app->auth()->state() == SessionState::StorageUnavailable; }));
  ASSERT_TRUE(eventually([&] { return !app->notifier->posted().empty(); }));
  auto posted = app->notifier->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, shell::kSignInUnavailableTitle);
  EXPECT_EQ(posted[0].second, shell::kStorageUnavailableBody);
  // The keyring is not mistaken for an empty one: no sign-in page over the user's page.
  EXPECT_FALSE(app->has_event("webview.navigate target=desktop_authorize"));

  // Still locked: coming to the front reads it again, and the user is not told twice.
  const auto loads = keychain_->load_calls();
  app->backend().run_event(platform::FocusChanged{"main", true});
  ASSERT_TRUE(eventually([&] { return keychain_->load_calls() > loads; }));
  EXPECT_TRUE(app->has_event("auth.storage_retry"));
  EXPECT_EQ(app->auth()->state(), SessionState::StorageUnavailable);

  // Unlocked while asleep: the wake signs in from it.
  keychain_->set_faults({});
  ASSERT_TRUE(eventually([&] {
    app->backend().run_event(platform::Resumed{});
    return app->auth()->state() == SessionState::SignedIn;
  }));
  EXPECT_EQ(app->notifier->posted().size(), 1u);
  // Its notice leaves the desktop: it is no longer true.
  EXPECT_TRUE(eventually([&] {
    return app->notifier->withdrawn() == std::vector<std::string>{std::string(shell::kSignInUnavailableKey)};
  }));
  EXPECT_TRUE(eventually([&] { return !service_.requests_to("GET", "/api/v1/me/desktop-state").empty(); }));
}

boost::asio::awaitable<bool> refresh(std::shared_ptr<auth::AuthManager> auth) {
  auto refreshed = co_await auth->refresh_access_token(false);
  co_return refreshed.has_value();
}

// The keyring can be found usable again by any request that reads it (the realtime link's
// ticket after a wake, a catch-up), not only by the retry on focus or wake: the notice goes
// then too, once, and a later sign-out or retry does not take down what is not there.
TEST_F(SessionOwner, TheKeyringNoticeLeavesWhicheverRequestFindsTheKeyringUsable) {
  keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
  keychain_->set_faults({.load = "the login keyring is locked"});
  auto app = start();
  ASSERT_TRUE(eventually([&] { return app->auth()->state() == SessionState::StorageUnavailable; }));
  ASSERT_TRUE(eventually([&] { return app->notifier->posted().size() == 1; }));

  keychain_->set_faults({});
  auto refreshed = on_runtime(app->app(), refresh(app->auth()));
  ASSERT_EQ(refreshed.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(refreshed.get());
  EXPECT_EQ(app->auth()->state(), SessionState::SignedIn);
  EXPECT_EQ(app->notifier->withdrawn(), std::vector<std::string>{std::string(shell::kSignInUnavailableKey)});

  // Nothing is up any more: coming to the front and waking leave the desktop alone.
  app->backend().run_event(platform::FocusChanged{"main", true});
  app->backend().run_event(platform::Resumed{});
  app->backend().sync();
  EXPECT_FALSE(eventually([&] { return app->notifier->withdrawn().size() > 1; }, 300ms));
  EXPECT_EQ(app->notifier->posted().size(), 1u);
}

// ---- blocking work by kind, and quitting

TEST_F(SessionOwner, HeldRequestsDelayNeitherACallAnswerNorTheKeyringAndQuittingIsQuick) {
  auto app = start_signed_in();
  auto handle = app->app();
  auto auth = app->auth();

  constexpr std::size_t kHeld = 32;
  auto gate = std::make_shared<Hold>();
  for (std::size_t i = 0; i < kHeld; ++i)
    service_.script("GET", std::string(kNotificationsPath), ScriptedAnswer::held(gate));
  std::vector<std::future<bool>> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.push_back(on_runtime(handle, list_notifications(auth)));
  }
  ASSERT_TRUE(gate->wait_arrived(kHeld, 5s));

  const auto call_id = service_.ring(user_.user_id, {}, false);
  const auto answer_started = Clock::now();
  auto answered = on_runtime(handle, auth->call_action(call_id, auth::CallAction::Accept));
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get(), auth::CallActionOutcome::Success);
  const auto answer_took = Clock::now() - answer_started;

  auto pool = handle.dbus_pool();
  ASSERT_TRUE(pool);
  auto keyring_read = on_runtime(handle, read_keyring(pool, keychain_));
  ASSERT_EQ(keyring_read.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(keyring_read.get());

  EXPECT_GE(auth->api().requests_in_flight(), kHeld);
  auth.reset();  // the session owner's locks belong to the runtime that is about to end
  const auto quit_started = Clock::now();
  handle.exit(0);
  EXPECT_EQ(app->runner->join(), 0);
  const auto quit_took = Clock::now() - quit_started;
  EXPECT_LT(quit_took, 1s);
  std::printf("[ measured ] call answer with %zu requests held: %.1f ms; quit: %.1f ms\n", kHeld,
              std::chrono::duration<double, std::milli>(answer_took).count(),
              std::chrono::duration<double, std::milli>(quit_took).count());
  gate->release();
}

// A keyring that never answers (a prompt nobody sees) must not hold the quit either.
class SilentKeyring final : public auth::SecureStore {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    std::atomic<int> waiting{0};
  };
  explicit SilentKeyring(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::expected<void, auth::SecureStoreError> store(std::string_view, std::string_view) override { return wait(); }
  std::expected<std::string, auth::SecureStoreError> load(std::string_view) override {
    auto waited = wait();
    if (!waited) return std::unexpected(waited.error());
    return std::unexpected(auth::SecureStoreNotFound{});
  }
  std::expected<void, auth::SecureStoreError> remove(std::string_view) override { return wait(); }
  void cancel_pending() override {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->cv.notify_all();
  }

 private:
  std::expected<void, auth::SecureStoreError> wait() {
    ++state_->waiting;
    std::unique_lock lock(state_->mutex);
    // Bounded only so that a broken build cannot leave a thread behind for good.
    state_->cv.wait_for(lock, 20s, [&] { return state_->cancelled; });
    return std::unexpected(auth::SecureStoreBackend{"cancelled"});
  }

  std::shared_ptr<State> state_;
};

TEST_F(SessionOwner, QuittingWhileTheKeyringDoesNotAnswerIsQuick) {
  auto silent = std::make_shared<SilentKeyring::State>();
  auto app = start([silent](shell::ShellOptions& options) {
    options.make_store = [silent] { return std::make_unique<SilentKeyring>(silent); };
  });
  ASSERT_TRUE(eventually([&] { return silent->waiting.load() == 1; }));
  const auto quit_started = Clock::now();
  app->app().exit(0);
  EXPECT_EQ(app->runner->join(), 0);
  EXPECT_LT(Clock::now() - quit_started, 1s);
}

// ---- what a whole session leaves behind in text

// Everything written to the standard error stream while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : path_(std::filesystem::temp_directory_path() / ("brisel-stderr-" + std::to_string(getpid()))) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    FILE* file = std::fopen(path_.c_str(), "w");
    if (file != nullptr) {
      dup2(fileno(file), STDERR_FILENO);
      std::fclose(file);
    }
  }
  ~CapturedStderr() {
    restore();
    std::filesystem::remove(path_);
  }
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

std::string json_field(const std::string& body, const char* key) {
  auto parsed = support::json::Json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains(key) || !parsed[key].is_string()) return {};
  return parsed[key].get<std::string>();
}

TEST_F(SessionOwner, NoTokenGrantVerifierOrStateAppearsInAnyText) {
  CapturedStderr captured;
  std::vector<std::string> error_texts;
  std::string grant;
  std::string state;
  {
    auto app = start();
    ASSERT_TRUE(eventually([&] { return app->auth()->sign_in_pending(); }));
    auto auth = app->auth();
    const auto pending = auth->pending_login();
    ASSERT_TRUE(pending);
    state = pending->state;
    const auto url = service_.web_app_url() + "/desktop/authorize?state=" + pending->state +
                     "&device_nonce=" + pending->device_nonce + "&code_challenge=" + pending->code_challenge;
    grant = service_.approve_authorize_url(user_.user_id, url).value_or("");
    ASSERT_FALSE(grant.empty());

    // A wrong state first, then the sign-in itself, then its link once more.
    const std::string link = "brisel-work://auth/callback?grant=" + grant + "&state=" + state;
    app->backend().second_launch({"brisel-work-desktop", link + "x"}, "/");
    app->backend().second_launch({"brisel-work-desktop", link}, "/");
    ASSERT_TRUE(eventually([&] { return auth->state() == SessionState::SignedIn; }));
    app->backend().second_launch({"brisel-work-desktop", link}, "/");
    ASSERT_TRUE(eventually([&] { return app->has_event("auth.callback_ignored reason=no_pending_login"); }));
    std::size_t failures = 0;
    for (const auto& script : app->navigations())
      failures += script.find("desktop_error=callback_failed") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failures, 1U);  // the wrong state's; the link once more, signed in, is ignored

    // The access token expires: the next operation renews it and retries.
    service_.expire_access_tokens();
    auto written = on_runtime(app->app(), auth->status_write("open"));
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(written.get(), auth::StatusWriteOutcome::Written);

    // Failures along the way, as texts: a refused organisation, an unreachable refresh.
    auto refused = app->backend().invoke("main", "desktop_select_organization", {{"organizationId", "elsewhere"}});
    ASSERT_TRUE(refused);
    error_texts.push_back(refused->error);
    service_.script("POST", "/api/v1/auth/desktop/refresh", ScriptedAnswer::error(503, "busy", "try later"));
    auto degraded = on_runtime(app->app(), auth->refresh_access_token(true));
    ASSERT_EQ(degraded.wait_for(10s), std::future_status::ready);
    auto outcome = degraded.get();
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().api);
    error_texts.push_back(outcome.error().api->debug_string());

    auto signed_out = on_runtime(app->app(), auth->logout());
    ASSERT_EQ(signed_out.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(signed_out.get());
    auto again = on_runtime(app->app(), auth->handle_callback({grant, state}));
    ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
    auto failed = again.get();
    ASSERT_FALSE(failed);
    error_texts.emplace_back(failed.error().code());
  }
  const std::string stderr_text = captured.text();
  std::ifstream log_file(data_.path() / "state" / DesktopDiagnostics::kFileName);
  std::stringstream log;
  log << log_file.rdbuf();
  ASSERT_FALSE(log.str().empty());

  // Every secret the session used, as the service saw it.
  std::vector<std::string> secrets = {grant, state};
  for (const auto& request : service_.requests()) {
    if (auto bearer = request.header("Authorization")) secrets.push_back(bearer->substr(std::string("Bearer ").size()));
    for (const char* key : {"refreshToken", "codeVerifier", "deviceNonce", "grant", "state"}) {
      auto value = json_field(request.body, key);
      if (!value.empty()) secrets.push_back(value);
    }
  }
  ASSERT_GE(secrets.size(), 8u);
  for (const auto& secret : secrets) {
    ASSERT_GE(secret.size(), 20u) << "a secret too short to search for";
    EXPECT_EQ(log.str().find(secret), std::string::npos) << "diagnostics";
    EXPECT_EQ(stderr_text.find(secret), std::string::npos) << "stderr";
    for (const auto& text : error_texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace brisel::test

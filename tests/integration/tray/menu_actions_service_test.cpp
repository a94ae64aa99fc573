// The menu's session and presence items against the local service: sign-out in its step
// order (the service's logout, the keychain item, the web session, the reconcile) and its
// failures, and the presence writes with the check marks that follow the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/webview_scripts.hpp"
#include "integration/tray/live_tray.hpp"
#include "notifications/plain_notifier.hpp"
#include "tray/session_actions.hpp"
#include "tray/status_actions.hpp"

namespace brisel::tray {
namespace {

using namespace std::chrono_literals;
using devservice::ScriptedAnswer;
using Notice = std::pair<std::string, std::string>;
using test::TrayHarness;
using test::TrayOptions;

constexpr const char* kLogoutPath = "/api/v1/auth/desktop/logout";
constexpr const char* kStatePath = "/api/v1/me/desktop-state";
constexpr const char* kStatusPath = "/api/v1/status/realtime";
constexpr std::string_view kRemovedProbe = "/* keychain item removed */";
constexpr std::string_view kLoadedProbe = "/* keychain read after the removal */";

// The keychain as the session owner sees it, leaving a mark in the main window's script list
// when the item is removed and when it is next read (the reconcile's refresh): window
// operations are carried out in the order they were asked for, so the marks show where the
// sign-out's own scripts fell between them.
class ProbedStore final : public auth::SecureStore {
 public:
  explicit ProbedStore(std::unique_ptr<auth::MemorySecureStore> inner) : inner_(std::move(inner)) {}

  void watch(platform::AppHandle app, std::function<std::size_t()> logout_requests) {
    std::lock_guard lock(mutex_);
    app_ = app.core();
    logout_requests_ = std::move(logout_requests);
  }
  [[nodiscard]] std::optional<std::size_t> logouts_seen_at_removal() const {
    std::lock_guard lock(mutex_);
    return logouts_at_removal_;
  }

  std::expected<void, auth::SecureStoreError> store(std::string_view k, std::string_view s) override {
    return inner_->store(k, s);
  }
  std::expected<std::string, auth::SecureStoreError> load(std::string_view k) override {
    {
      std::lock_guard lock(mutex_);
      if (removed_ && !loaded_after_removal_) {
        loaded_after_removal_ = true;
        mark(kLoadedProbe);
      }
    }
    return inner_->load(k);
  }
  void cancel_pending() override { inner_->cancel_pending(); }
  std::expected<void, auth::SecureStoreError> remove(std::string_view k) override {
    {
      std::lock_guard lock(mutex_);
      if (logout_requests_ && !logouts_at_removal_) logouts_at_removal_ = logout_requests_();
    }
    auto removed = inner_->remove(k);
    std::lock_guard lock(mutex_);
    if (removed && !removed_) {
      removed_ = true;
      mark(kRemovedProbe);
    }
    return removed;
  }

 private:
  // Called with the lock held.
  void mark(std::string_view probe) {
    if (auto core = app_.lock()) {
      if (auto main = platform::AppHandle(core).window("main")) main->evaluate_script(std::string(probe));
    }
  }

  std::unique_ptr<auth::MemorySecureStore> inner_;
  mutable std::mutex mutex_;
  std::weak_ptr<platform::AppCore> app_;
  std::function<std::size_t()> logout_requests_;
  std::optional<std::size_t> logouts_at_removal_;
  bool removed_ = false;
  bool loaded_after_removal_ = false;
};

struct Live : test::LiveTray {
  std::shared_ptr<notifications::RecordingNotifier> notifier = std::make_shared<notifications::RecordingNotifier>();
  ProbedStore* probed = nullptr;  // owned by the session owner

  explicit Live(bool stored_refresh_token = true, std::chrono::milliseconds api_timeout = std::chrono::seconds(5),
                unsigned status_write_patience = api::ApiClientOptions{}.status_write_patience) {
    TrayOptions with = options(stored_refresh_token);
    with.api_timeout = api_timeout;
    with.status_write_patience = status_write_patience;
    with.notifier = notifier;
    with.wrap_store = [this](std::unique_ptr<auth::MemorySecureStore> inner) {
      auto wrapped = std::make_unique<ProbedStore>(std::move(inner));
      probed = wrapped.get();
      return wrapped;
    };
    h = std::make_unique<TrayHarness>(with);
    probed->watch(h->app(), [this] { return service.requests_to("POST", kLogoutPath).size(); });
  }

  [[nodiscard]] std::string item_text(std::string_view id) const {
    const auto entry = h->tray->entry(id);
    return entry ? entry->text : std::string();
  }
  // Read from one copy of the menu: item by item, a mark moving from one item to another
  // between two reads would be counted twice.
  [[nodiscard]] std::string marked() const {
    const auto entries = h->tray->entries();
    std::string out;
    for (const std::string_view id : {"status_open", "status_protected", "status_reachable", "status_off"}) {
      const auto entry = std::ranges::find(entries, id, &platform::MenuEntry::id);
      if (entry != entries.end() && entry->checked) out += out.empty() ? std::string(id) : "," + std::string(id);
    }
    return out;
  }
  // The first desktop state has been applied to the menu: signed in and ready.
  [[nodiscard]] bool ready() {
    shell::reconcile::reconcile_desktop_state(h->app(), state::ReconcileTrigger::Startup);
    return TrayHarness::eventually([&] { return item_text("session_action") == "Sign Out"; });
  }
  [[nodiscard]] bool marks_become(const std::string& expected) const {
    return TrayHarness::eventually([&] { return marked() == expected; });
  }
  // Started, the first state applied, and the schedule's "Open" ticked.
  [[nodiscard]] bool ready_and_open() { return h->runner->started() && ready() && marks_become("status_open"); }
};

TEST(MenuSignOutService, EndsTheSessionEverywhereInItsOrder) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  ASSERT_TRUE(live.ready());
  const auto stored = live.h->store->peek(auth::kRefreshTokenKey);  // rotated by the first refresh
  ASSERT_TRUE(stored);
  ASSERT_TRUE(live.h->tray->click("session_action"));

  ASSERT_TRUE(live.h->wait_event("auth.reauth_skipped reason=user_logout trigger=tray_state_signed_out"));
  // The service was told with the stored token before the keychain item went.
  const auto logouts = live.service.requests_to("POST", kLogoutPath);
  ASSERT_EQ(logouts.size(), 1U);
  EXPECT_NE(logouts[0].body.find(*stored), std::string::npos);
  EXPECT_EQ(live.service.refresh_token_state(*stored), devservice::RefreshTokenState::Revoked);
  EXPECT_EQ(live.probed->logouts_seen_at_removal(), 1U);
  EXPECT_FALSE(live.h->store->peek(auth::kRefreshTokenKey));
  EXPECT_EQ(live.h->auth->state(), auth::SessionState::SignedOut);
  EXPECT_EQ(live.h->auth->sign_out_reason(), auth::reason::kUserLogout);

  // Removal, then the web session's end in the focused main window, then the reconcile.
  EXPECT_EQ(live.h->main_scripts(),
            (std::vector<std::string>{std::string(kRemovedProbe), webview_events::web_logout_script(),
                                      std::string(kLoadedProbe)}));
  const auto ops = live.h->main_ops();
  ASSERT_GE(ops.size(), 5U);
  EXPECT_EQ(std::vector<std::string>(ops.begin() + 1, ops.begin() + 5),
            (std::vector<std::string>{"unminimize", "show", "set_focus", "eval"}));

  // The user chose this: no sign-in page is forced, and the menu offers to sign in again.
  EXPECT_FALSE(live.h->auth->pending_login());
  EXPECT_TRUE(TrayHarness::eventually([&] { return live.item_text("session_action") == "Sign In"; }));
  EXPECT_EQ(live.marked(), "");
  EXPECT_TRUE(live.notifier->posted().empty());
  EXPECT_FALSE(live.h->events().empty());
  EXPECT_EQ(live.h->count_event("auth.keychain_delete_failed reason=user_logout"), 0U);
}

TEST(MenuSignOutService, AKeyringThatRefusesTheDeleteIsToldAndTheRestGoesOn) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  ASSERT_TRUE(live.ready());
  const auto states_before = live.service.requests_to("GET", kStatePath).size();
  live.h->store->set_faults({.remove = "the keyring is locked"});
  ASSERT_TRUE(live.h->tray->click("session_action"));

  ASSERT_TRUE(live.h->wait_event("auth.keychain_delete_failed reason=user_logout"));
  ASSERT_TRUE(TrayHarness::eventually([&] { return !live.notifier->posted().empty(); }));
  const std::vector<Notice> told = {{std::string(kSignOutIncompleteTitle), std::string(kSignOutIncompleteBody)}};
  EXPECT_EQ(live.notifier->posted(), told);
  EXPECT_EQ(live.service.requests_to("POST", kLogoutPath).size(), 1U);
  // The web session still ends, and the reconcile fetches with the access token still held.
  // The service has ended the session, so that fetch and its refresh are refused and the
  // session is signed out as any refused session is (the second failed delete is silent).
  ASSERT_TRUE(live.h->wait_event("auth.reauth_requested authReason=refresh_rejected trigger=tray_state_signed_out"));
  EXPECT_EQ(live.service.requests_to("GET", kStatePath).size(), states_before + 1);
  const auto scripts = live.h->main_scripts();
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), webview_events::web_logout_script()), scripts.end());
  EXPECT_TRUE(live.h->store->peek(auth::kRefreshTokenKey));
  EXPECT_EQ(live.h->auth->sign_out_reason(), auth::reason::kRefreshRejected);
  EXPECT_TRUE(live.h->wait_idle());
  EXPECT_EQ(live.notifier->posted().size(), 1U);
  EXPECT_EQ(live.h->count_event("auth.keychain_delete_failed reason=user_logout"), 1U);
}

TEST(MenuSignOutService, WithoutAStoredTokenOrAServiceTheSignOutStillCompletes) {
  struct Case {
    const char* name;
    bool stored_token;
    bool service_down;
    std::size_t logouts;
  };
  const std::vector<Case> cases = {
      {"no stored token: nothing to tell the service", false, false, 0},
      {"the logout request fails", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live live(c.stored_token);
    ASSERT_TRUE(live.h->runner->started());
    if (c.service_down) live.service.script("POST", kLogoutPath, ScriptedAnswer::failing(devservice::Fault::Reset));
    // The state that offers "Sign Out" is taken as given: the item acts on what it holds.
    auto handles = live.h->app().state<TrayHandles>();
    ASSERT_TRUE(handles);
    handles->session_action_cell->set(TraySessionAction::SignOut);
    handles->session_action_item->set_enabled(true);
    ASSERT_TRUE(live.h->tray->click("session_action"));

    ASSERT_TRUE(live.h->wait_event("auth.reauth_skipped reason=user_logout trigger=tray_state_signed_out"));
    EXPECT_EQ(live.service.requests_to("POST", kLogoutPath).size(), c.logouts);
    EXPECT_EQ(live.h->store->remove_calls(), 1);
    EXPECT_FALSE(live.h->store->peek(auth::kRefreshTokenKey));
    EXPECT_EQ(live.h->auth->sign_out_reason(), auth::reason::kUserLogout);
    const auto scripts = live.h->main_scripts();
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), webview_events::web_logout_script()), scripts.end());
    EXPECT_TRUE(live.notifier->posted().empty());
  }
}

TEST(MenuPresenceService, EachItemWritesItsStatusAndTheMarksFollowTheService) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  ASSERT_TRUE(live.ready());
  EXPECT_TRUE(live.marks_become("status_open"));
  for (const std::string key : {"protected", "reachable", "off", "open"}) {
    SCOPED_TRACE(key);
    const auto writes = live.service.requests_to("PUT", kStatusPath).size();
    ASSERT_TRUE(live.h->tray->click("status_" + key));
    ASSERT_TRUE(live.service.wait_for_requests("PUT", kStatusPath, writes + 1, 5s));
    const auto sent = live.service.requests_to("PUT", kStatusPath).back();
    EXPECT_NE(sent.body.find("\"bucket\":\"" + key + "\""), std::string::npos) << sent.body;
    EXPECT_NE(sent.body.find("Set from Brisel Work desktop"), std::string::npos) << sent.body;
    EXPECT_TRUE(live.marks_become("status_" + key)) << live.marked();
    EXPECT_TRUE(TrayHarness::eventually([&] { return live.h->tray->entry("status_clear")->enabled; }));
  }
  // The override ends: the schedule's current block ("Open") holds again.
  ASSERT_TRUE(live.h->tray->click("status_protected"));
  ASSERT_TRUE(live.marks_become("status_protected"));
  ASSERT_TRUE(live.h->tray->click("status_clear"));
  ASSERT_TRUE(live.service.wait_for_requests("DELETE", kStatusPath, 1, 5s));
  EXPECT_TRUE(live.service.requests_to("DELETE", kStatusPath)[0].body.empty());
  EXPECT_TRUE(live.marks_become("status_open")) << live.marked();
  EXPECT_TRUE(TrayHarness::eventually([&] { return !live.h->tray->entry("status_clear")->enabled; }));
  EXPECT_TRUE(live.notifier->posted().empty());
}

TEST(MenuPresenceService, AFailedWriteIsToldAndTheMenuReturnsToTheServicesView) {
  struct Case {
    const char* name;
    std::function<void(devservice::Service&)> arrange;
    const char* body;
    const char* summary_after;
  };
  const std::vector<Case> cases = {
      {"refused",
       [](devservice::Service& s) {
         s.script("PUT", kStatusPath, ScriptedAnswer::error(403, "forbidden", "Not for this session."));
       },
       "This desktop session isn't allowed to change status.", "Open - Next: Focus at 13:00"},
      {"the connection drops once the write is out, and the service cannot be asked",
       [](devservice::Service& s) {
         // Two: a request on a kept-alive connection that dies is sent once more on a new one.
         for (int i = 0; i < 2; ++i) s.script("PUT", kStatusPath, ScriptedAnswer::failing(devservice::Fault::Reset));
         for (int i = 0; i < 8; ++i) s.script("GET", kStatePath, ScriptedAnswer::failing(devservice::Fault::Reset));
       },
       "The connection to Brisel Work was lost. Your status may not have been changed.",
       "Offline - schedule unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live live;
    ASSERT_TRUE(live.h->runner->started());
    ASSERT_TRUE(live.ready());
    ASSERT_TRUE(live.marks_become("status_open"));
    c.arrange(live.service);
    ASSERT_TRUE(live.h->tray->click("status_protected"));
    ASSERT_TRUE(TrayHarness::eventually([&] { return !live.notifier->posted().empty(); }));
    const std::vector<Notice> told = {{std::string(kStatusNotUpdatedTitle), std::string(c.body)}};
    EXPECT_EQ(live.notifier->posted(), told);
    EXPECT_TRUE(TrayHarness::eventually([&] { return live.item_text("summary") == c.summary_after; }))
        << live.item_text("summary");
    EXPECT_TRUE(live.marks_become(std::string(c.summary_after).starts_with("Open") ? "status_open" : ""))
        << live.marked();
  }
}

// Counts the ticked status items over and over until stopped: the most seen at once.
class TickWatch {
 public:
  explicit TickWatch(const Live& live)
      : thread_([this, &live] {
          while (!stop_.load()) {
            const auto marked = live.marked();
            const std::size_t ticked = marked.empty() ? 0 : 1 + std::count(marked.begin(), marked.end(), ',');
            if (ticked > most_.load()) most_.store(ticked);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  TickWatch(const TickWatch&) = delete;
  TickWatch& operator=(const TickWatch&) = delete;
  ~TickWatch() { stop(); }
  std::size_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return most_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

TEST(MenuPresenceService, TheLastClickWinsOverAWriteTheServiceHolds) {
  Live live;
  ASSERT_TRUE(live.h->runner->started());
  ASSERT_TRUE(live.ready());
  ASSERT_TRUE(live.marks_become("status_open"));
  TickWatch ticks(live);
  auto gate = std::make_shared<devservice::Hold>();
  live.service.script("PUT", kStatusPath, ScriptedAnswer::held(gate));

  ASSERT_TRUE(live.h->tray->click("status_reachable"));
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  // Chosen while the first write is out, then changed again: only the last is sent, after it.
  ASSERT_TRUE(live.h->tray->click("status_protected"));
  ASSERT_TRUE(live.h->tray->click("status_off"));
  EXPECT_EQ(live.marked(), "status_open");
  EXPECT_TRUE(test::never_within([&] { return live.service.requests_to("PUT", kStatusPath).size() > 1; }, 200ms));
  gate->release();

  ASSERT_TRUE(live.service.wait_for_requests("PUT", kStatusPath, 2, 5s))
      << live.service.requests_to("PUT", kStatusPath).size() << " written; "
      << testing::PrintToString(live.h->events());
  const auto writes = live.service.requests_to("PUT", kStatusPath);
  EXPECT_NE(writes[0].body.find(R"("bucket":"reachable")"), std::string::npos) << writes[0].body;
  EXPECT_NE(writes[1].body.find(R"("bucket":"off")"), std::string::npos) << writes[1].body;
  EXPECT_TRUE(live.marks_become("status_off")) << live.marked();
  EXPECT_TRUE(live.h->wait_idle());
  EXPECT_EQ(live.service.requests_to("PUT", kStatusPath).size(), 2U);
  const auto held = live.service.desktop_state(live.user.user_id);
  EXPECT_EQ(held.bucket, "off");
  EXPECT_TRUE(held.override_active);
  EXPECT_EQ(live.marked(), "status_off");
  EXPECT_EQ(ticks.stop(), 1U);
  EXPECT_TRUE(live.notifier->posted().empty());
  EXPECT_EQ(live.h->count_event("tray.status_write_overtaken"), 1U);
}

// No answer within the client's time: the service is asked what it holds before the person
// is told anything, and a write it took is not told as failed.
TEST(MenuPresenceService, AnUnansweredWriteIsCheckedWithTheServiceBeforeItIsTold) {
  struct Case {
    const char* name;
    bool service_takes_it;
    std::vector<Notice> told;
    const char* marked_after;
  };
  const std::vector<Case> cases = {
      {"taken, answered too late", true, {}, "status_reachable"},
      {"never answered",
       false,
       {{std::string(kStatusNotUpdatedTitle),
         "Brisel Work did not answer in time. Your status may not have been changed."}},
       "status_open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live live(true, 400ms);
    ASSERT_TRUE(live.h->runner->started());
    ASSERT_TRUE(live.ready());
    ASSERT_TRUE(live.marks_become("status_open"));
    ScriptedAnswer late;
    late.use_model = c.service_takes_it;
    late.model_first = c.service_takes_it;
    late.fault = devservice::Fault::Hang;
    live.service.script("PUT", kStatusPath, late);
    const auto fetches = live.service.requests_to("GET", kStatePath).size();
    ASSERT_TRUE(live.h->tray->click("status_reachable"));
    if (c.service_takes_it) {
      ASSERT_TRUE(live.h->wait_event("tray.status_write_confirmed"));
    }
    // One fetch to learn what the service holds, one for the menu.
    ASSERT_TRUE(
        TrayHarness::eventually([&] { return live.service.requests_to("GET", kStatePath).size() >= fetches + 2; }));
    EXPECT_TRUE(live.marks_become(c.marked_after)) << live.marked();
    EXPECT_TRUE(live.h->wait_idle());
    if (!c.told.empty()) {
      EXPECT_TRUE(TrayHarness::eventually([&] { return !live.notifier->posted().empty(); }));
    }
    EXPECT_EQ(live.notifier->posted(), c.told);
    EXPECT_EQ(live.service.requests_to("PUT", kStatusPath).size(), 1U);
  }
}

constexpr std::string_view kNoAnswerText = "Brisel Work did not answer in time. Your status may not have been changed.";
constexpr std::string_view kLostText = "The connection to Brisel Work was lost. Your status may not have been changed.";
constexpr std::string_view kRefusedText = "Brisel Work refused the change. Your status was not changed.";
constexpr auto kPatience = 20s;  // for what a loaded machine may take; only a failing test waits it out

// The service holds the first write past the client's time and carries it out only when it
// answers, after the second choice has been written: the person's newest choice still ends
// at the service, and the menu ticks one status at a time.
TEST(MenuPresenceService, AWriteCarriedOutLateDoesNotOverrideTheNewestChoice) {
  struct Case {
    const char* name;
    bool after_the_time_out;  // the second click comes once the first was told as unanswered
    std::vector<Notice> told;
  };
  const std::vector<Case> cases = {
      {"the next choice at once", false, {}},
      {"the next choice after the first was told as unanswered",
       true,
       {{std::string(kStatusNotUpdatedTitle), std::string(kNoAnswerText)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client gives up waiting at 400 ms; the request listens on far longer than the hold.
    Live live(true, 400ms, 200);
    ASSERT_TRUE(live.ready_and_open());
    TickWatch ticks(live);
    auto gate = std::make_shared<devservice::Hold>();
    live.service.script("PUT", kStatusPath, ScriptedAnswer::held(gate));

    ASSERT_TRUE(live.h->tray->click("status_reachable"));
    ASSERT_TRUE(gate->wait_arrived(1, kPatience));
    if (c.after_the_time_out) {
      ASSERT_TRUE(TrayHarness::eventually([&] { return !live.notifier->posted().empty(); }, kPatience));
    }
    ASSERT_TRUE(live.h->tray->click("status_off"));
    ASSERT_TRUE(live.service.wait_for_requests("PUT", kStatusPath, 2, kPatience));
    ASSERT_TRUE(live.marks_become("status_off")) << live.marked();

    // The service now carries out the first write, and answers it.
    gate->release();
    ASSERT_TRUE(
        TrayHarness::eventually([&] { return live.h->count_event("tray.status_write_resent") == 1; }, kPatience))
        << testing::PrintToString(live.h->events());
    ASSERT_TRUE(live.service.wait_for_requests("PUT", kStatusPath, 3, kPatience));
    const auto writes = live.service.requests_to("PUT", kStatusPath);
    EXPECT_NE(writes[2].body.find(R"("bucket":"off")"), std::string::npos) << writes[2].body;
    EXPECT_TRUE(TrayHarness::eventually(
        [&] {
          const auto held = live.service.desktop_state(live.user.user_id);
          return held.bucket == "off" && held.override_active;
        },
        kPatience));
    EXPECT_TRUE(TrayHarness::eventually([&] { return live.marked() == "status_off"; }, kPatience)) << live.marked();
    EXPECT_TRUE(live.h->wait_idle());
    EXPECT_EQ(live.marked(), "status_off");
    EXPECT_EQ(ticks.stop(), 1U);
    EXPECT_EQ(live.notifier->posted(), c.told);
    EXPECT_EQ(live.h->count_event("tray.status_write_late outcome=written"), 1U);
  }
}

// Each way a write can fail gives the message that says what happened, and a refusal names
// the service's status in the diagnostics.
TEST(MenuPresenceService, EachWriteOutcomeIsToldAsWhatItIs) {
  struct Case {
    const char* name;
    std::function<void(devservice::Service&)> arrange;
    std::optional<std::string_view> told;  // none: no message at all
    std::string event;                     // in the diagnostics
    std::chrono::milliseconds api_timeout = 5s;
    bool signed_out_meanwhile = false;  // the person signs out while the write is held
  };
  const auto refusal = [](unsigned status) {
    return [status](devservice::Service& s) {
      s.script("PUT", kStatusPath, ScriptedAnswer::error(status, "refused", "Not taken."));
    };
  };
  const std::vector<Case> cases = {
      {"the write is taken, its answer lost, and the service cannot be asked",
       [](devservice::Service& s) {
         ScriptedAnswer taken_then_dropped = ScriptedAnswer::failing(devservice::Fault::Close);
         taken_then_dropped.use_model = true;
         taken_then_dropped.model_first = true;
         // Two: a request on a kept-alive connection that dies is sent once more on a new one.
         for (int i = 0; i < 2; ++i) s.script("PUT", kStatusPath, taken_then_dropped);
         for (int i = 0; i < 8; ++i) s.script("GET", kStatePath, ScriptedAnswer::failing(devservice::Fault::Reset));
       },
       kLostText, ""},
      {"500", refusal(500), kRefusedText, "tray.status_write_refused status=500"},
      {"400", refusal(400), kRefusedText, "tray.status_write_refused status=400"},
      {"404", refusal(404), kRefusedText, "tray.status_write_refused status=404"},
      {"409", refusal(409), kRefusedText, "tray.status_write_refused status=409"},
      {"no answer in time",
       [](devservice::Service& s) {
         ScriptedAnswer never;
         never.fault = devservice::Fault::Hang;
         s.script("PUT", kStatusPath, never);
       },
       kNoAnswerText, "", 400ms},
      {"the person signs out while the write is out", nullptr, std::nullopt, "tray.status_write_ended_by_sign_out", 60s,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live live(true, c.api_timeout);
    ASSERT_TRUE(live.ready_and_open());
    auto gate = std::make_shared<devservice::Hold>();
    if (c.arrange) c.arrange(live.service);
    if (c.signed_out_meanwhile) live.service.script("PUT", kStatusPath, ScriptedAnswer::held(gate));
    ASSERT_TRUE(live.h->tray->click("status_protected"));
    if (c.signed_out_meanwhile) {
      ASSERT_TRUE(gate->wait_arrived(1, kPatience));
      ASSERT_TRUE(live.h->tray->click("session_action"));
      ASSERT_TRUE(TrayHarness::eventually(
          [&] {
            return live.h->count_event("auth.reauth_skipped reason=user_logout trigger=tray_state_signed_out") == 1;
          },
          kPatience));
      gate->release();
    }
    if (c.told) {
      ASSERT_TRUE(TrayHarness::eventually([&] { return !live.notifier->posted().empty(); }, kPatience));
    }
    if (!c.event.empty()) {
      ASSERT_TRUE(TrayHarness::eventually([&] { return live.h->count_event(c.event) == 1; }, kPatience))
          << testing::PrintToString(live.h->events());
    }
    EXPECT_TRUE(live.h->wait_idle());
    std::vector<Notice> expected;
    if (c.told) expected.emplace_back(std::string(kStatusNotUpdatedTitle), std::string(*c.told));
    EXPECT_EQ(live.notifier->posted(), expected);
  }
}

// A write left unanswered is checked with the service; a click made while that check is out
// makes the check old news: the older write is neither told nor reconciled for.
TEST(MenuPresenceService, AnUnsureWriteOvertakenWhileItIsCheckedIsNotTold) {
  Live live(true, 400ms);
  ASSERT_TRUE(live.ready_and_open());
  ScriptedAnswer never;
  never.fault = devservice::Fault::Hang;
  live.service.script("PUT", kStatusPath, never);
  auto check = std::make_shared<devservice::Hold>();
  live.service.script("GET", kStatePath, ScriptedAnswer::held(check));

  ASSERT_TRUE(live.h->tray->click("status_reachable"));
  ASSERT_TRUE(check->wait_arrived(1, kPatience));
  ASSERT_TRUE(live.h->tray->click("status_off"));
  check->release();

  ASSERT_TRUE(live.service.wait_for_requests("PUT", kStatusPath, 2, kPatience));
  EXPECT_TRUE(TrayHarness::eventually([&] { return live.marked() == "status_off"; }, kPatience)) << live.marked();
  EXPECT_TRUE(live.h->wait_idle());
  EXPECT_TRUE(live.notifier->posted().empty());
  EXPECT_EQ(live.h->count_event("tray.status_write_overtaken"), 1U);
  EXPECT_EQ(live.h->count_event("tray.status_write_confirmed"), 0U);
  EXPECT_EQ(live.service.desktop_state(live.user.user_id).bucket, "off");
}

TEST(MenuPresenceService, WhileSignedOutNothingIsSentAndTheUserIsTold) {
  Live live(/*stored_refresh_token=*/false);
  ASSERT_TRUE(live.h->runner->started());
  // The items are disabled while signed out; the action is run as the menu handler runs it.
  live.h->app().post_main([app = live.h->app()] { set_status_from_tray(app, "off"); });
  ASSERT_TRUE(TrayHarness::eventually([&] { return !live.notifier->posted().empty(); }));
  const std::vector<Notice> told = {
      {std::string(kStatusNotUpdatedTitle), "Sign in to Brisel Work to change your status."}};
  EXPECT_EQ(live.notifier->posted(), told);
  EXPECT_TRUE(live.service.requests_to("PUT", kStatusPath).empty());
  // The reconcile that follows finds the session signed out.
  EXPECT_TRUE(live.h->wait_event("auth.reauth_requested authReason=refresh_not_found trigger=tray_state_signed_out"));
}

}  // namespace
}  // namespace brisel::tray

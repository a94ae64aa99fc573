// Notifications of the assembled application against the local service: each shown once
// across restarts and catch-ups, the catch-up's baseline, summary and time limit, the
// display gate, and a click that opens the notification's place.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <future>

#include "integration/shell/app_harness.hpp"
#include "notifications/catch_up.hpp"
#include "notifications/display.hpp"
#include "notifications/manager.hpp"
#include "support/app_tasks.hpp"
#include "support/polling.hpp"
#include "support/pushed_notification.hpp"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;
using devservice::NotificationSeed;
using devservice::ScriptedAnswer;
using notifications::CatchUpOutcome;
using notifications::DesktopNotification;
using platform::NotificationAnswer;

// Drops what the request returns and yields true, so a caller going through await_on gets a value
// and can tell a finished request from one that did not finish.
boost::asio::awaitable<bool> ask_permission(platform::AppHandle app) {
  co_await notifications::request_notification_permission(std::move(app));
  co_return true;
}

// The service, the data directory and the keychain belong to the fixture, not to the application
// under test. Destroying the application and calling start() again within one test is therefore a
// restart on the same account and the same stored files, while the recorded display, sounds and
// events begin empty.
class Notifications : public ::testing::Test {
 protected:
  devservice::Service service_{};
  TempDir data_;
  std::shared_ptr<auth::MemorySecureStore> keychain_ = std::make_shared<auth::MemorySecureStore>();
  // Initialised from service_, so it has to stay declared below it.
  devservice::SeededUser user_ = service_.add_user({"ada@brisel.test", "Ada", {"Org A"}});

  // A stored refresh token lets the application sign in by itself, which start() then waits for.
  void SetUp() override { keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id)); }

  // Returns once the application is ready, signed in and past its startup events, so a test can
  // count events and posts from a settled state. The waits use EXPECT because the ASSERT macros
  // return void and cannot stand in a function that returns a value.
  std::unique_ptr<AppUnderTest> start(const std::function<void(shell::ShellOptions&)>& adjust = {}) {
    // The tests run every catch-up themselves: no link runs one of its own.
    auto app = std::make_unique<AppUnderTest>(service_, keychain_, data_.path(), std::string(),
                                              [&](shell::ShellOptions& options) {
                                                options.manage_realtime_link = false;
                                                // Runs after the default above, so a test can
                                                // override it. The check is needed because calling
                                                // an empty std::function throws.
                                                if (adjust) adjust(options);
                                              });
    EXPECT_TRUE(app->backend().wait_ready());
    EXPECT_TRUE(eventually([&] { return app->auth()->state() == auth::SessionState::SignedIn; }));
    // The wait goes by the number of events, not their names: a change to what is logged during
    // startup has to be matched here, or tests may begin before the permission check is done.
    EXPECT_TRUE(eventually([&] { return app->events().size() >= 3; }));  // the permission check has run
    return app;
  }

  // Adds an unread message notification for the fixture's user and returns its id, the key that
  // is_seen and record_seen take. The default kind is the one the expected audio events and chimes
  // are written for.
  std::string add(std::string title, std::string kind = "dm_received") {
    NotificationSeed seed;
    seed.kind = std::move(kind);
    seed.target_type = "message";
    seed.target_channel_id = "channel-1";
    seed.title = std::move(title);
    seed.body_preview = "preview";
    return service_.add_notification(user_.user_id, std::move(seed), false);
  }

  // Looked up in the given application's state, so after a restart it answers for the new process
  // and what that one read back from disk.
  static std::shared_ptr<notifications::NotificationManager> manager(const AppUnderTest& app) {
    return app.app().state<notifications::NotificationManager>();
  }

  // Blocks the test until the run ends. An empty optional equals no outcome, so a run that does
  // not finish fails every comparison with an expected outcome.
  static std::optional<CatchUpOutcome> catch_up(const AppUnderTest& app, std::chrono::milliseconds limit = 5s) {
    return await_on(app.app(), notifications::bounded_catch_up_notifications(app.app(), app.auth(), limit));
  }

  // Delivers one notification the way a push does, past the catch-up. False means it was not
  // shown; an empty result matches neither true nor false and so fails both kinds of check.
  static std::optional<bool> show(const AppUnderTest& app, DesktopNotification n) {
    return await_on(app.app(), manager(app)->show(app.app(), std::move(n)));
  }

  // Summaries in the order they were posted, which lets tests check the order as well as the
  // content.
  static std::vector<std::string> titles(const AppUnderTest& app) {
    std::vector<std::string> out;
    for (const auto& n : app.display->posted()) out.push_back(n.summary);
    return out;
  }

  // Counts requests for the message sound alone; a request for another built-in sound does not add
  // to it.
  static std::size_t chimes(const AppUnderTest& app) {
    std::size_t n = 0;
    for (const auto& r : app.sounds->requests()) n += r.sound == notifications::BuiltInSound::Message ? 1 : 0;
    return n;
  }
};

TEST_F(Notifications, MissedNotificationsAreShownOnceAcrossRestartsAndReplays) {
  add("first");
  add("second");
  {
    // The inner scope ends this process before the second start(), so the two never share the data
    // directory at the same time.
    auto app = start();
    EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
    EXPECT_EQ(titles(*app), (std::vector<std::string>{"second", "first"}));  // the service lists newest first
    // The first run of a process sets the baseline: shown, never chimed.
    EXPECT_EQ(chimes(*app), 0u);
    EXPECT_TRUE(app->has_event("notification.catch_up_fetched count=2 hasMore=false"));
    EXPECT_EQ(app->count_event("notification.audio audioPolicy=silent decision=suppressed kind=dm_received "
                               "priority=normal reason=catch_up_baseline status=Silent targetType=message"),
              2u);
  }
  add("third");  // created while the application was not running
  add("fourth");
  auto app = start();
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  // The new display starts empty and receives just the two new titles: "first" and "second" are
  // still listed by the service but were remembered on disk.
  EXPECT_EQ(titles(*app), (std::vector<std::string>{"fourth", "third"}));
  // Each replay finds the same four items, all seen by now, so it completes without a post and
  // logs one skip, three in total.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_EQ(app->display->posted().size(), 2u);
  EXPECT_EQ(app->count_event("notification.catch_up_skipped reason=no_unseen"), 3u);
  EXPECT_EQ(chimes(*app), 0u);
}

TEST_F(Notifications, ALaterCatchUpChimesByPolicy) {
  add("old");
  auto app = start();
  // Uses up the silent baseline run, so the next one is free to chime.
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  add("new message");
  add("someone joined", "channel_member_joined");
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_EQ(titles(*app), (std::vector<std::string>{"old", "someone joined", "new message"}));
  // Two notifications were shown but one chime is expected: the kind decides, and a member joining
  // does not ask for the message sound. The request for the sound may come after the run has
  // ended, hence the wait.
  EXPECT_TRUE(eventually([&] { return chimes(*app) == 1; }));
}

TEST_F(Notifications, FourOrMoreUnseenBecomeOneSummary) {
  // One more than a page of ten, so the run sees items 10 down to 1 and learns from hasMore that
  // there are others. That is why the text says "at least 10" and not 11.
  for (int i = 0; i < 11; ++i) add("item " + std::to_string(i));
  auto app = start();
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  const auto posted = app->display->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].summary, "Unread notifications waiting");
  EXPECT_EQ(posted[0].body, "You have at least 10 unread notifications in Brisel Work.");
  EXPECT_TRUE(posted[0].open_action);
  EXPECT_TRUE(app->has_event("notification.catch_up_summary_displayed count=10 hasMore=true"));
  // The first run of a process keeps its page: it sets the baseline.
  EXPECT_FALSE(app->has_event("notification.catch_up_widened count=11 hasMore=false"));
  // The page still holds items 10 to 1, all marked by the summary, so nothing is posted. Item 0
  // lies beyond the page and is not fetched.
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_EQ(app->display->posted().size(), 1u);

  // Its click opens the inbox.
  ASSERT_TRUE(app->display->answer(0, NotificationAnswer::Activated));
  // Navigations are recorded as scripts, so the route is searched for with its quotes, as a whole
  // string literal.
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : app->navigations())
      if (s.find(R"("/messages/inbox")") != std::string::npos) return true;
    return false;
  }));
}

// Notifications pushed into a socket that was going away are never pushed again, and a
// burst of them can be longer than a page.
TEST_F(Notifications, PastTheBaselineAPageOfUnseenLooksOnceFurtherBack) {
  add("before");
  auto app = start();
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  // The ids come back oldest first, the reverse of the service's listing; the index checks further
  // down rely on that.
  const auto add_many = [&](const std::string& prefix, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(add(prefix + std::to_string(i)));
    return ids;
  };
  const auto all_seen = [&](const std::vector<std::string>& ids) {
    return std::ranges::all_of(ids, [&](const std::string& id) { return manager(*app)->is_seen(id); });
  };

  // Twenty-five missed: the page of ten ends in one not shown, so the run asks for the wider
  // one.
  const auto missed = add_many("missed ", 25);
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  // The wider page holds the 25 missed and "before", 26 in all, and nothing is left behind it. The
  // count is then exact, so the summary says "25" without "at least".
  EXPECT_TRUE(app->has_event("notification.catch_up_widened count=26 hasMore=false"));
  EXPECT_EQ(app->display->posted().back().body, "You have 25 unread notifications in Brisel Work.");
  EXPECT_TRUE(all_seen(missed));

  // Eight missed: the page ends in one shown before, so it holds all there is to show.
  const auto few = add_many("few ", 8);
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_EQ(app->display->posted().back().body, "You have at least 8 unread notifications in Brisel Work.");
  EXPECT_TRUE(all_seen(few));
  // The last request is still the narrow one, which shows that no wider fetch followed it.
  EXPECT_EQ(service_.requests_to("GET", "/api/v1/notifications").back().query, "limit=10");

  // A wider fetch that fails still shows the page in hand; the older ones stay unseen.
  const auto more = add_many("more ", 12);
  // Scripted answers are used up in order, one per request. This one lets the first fetch be
  // answered from the service's own data, so that the error after it hits the wider fetch.
  devservice::ScriptedAnswer from_model;
  from_model.use_model = true;
  service_.script("GET", "/api/v1/notifications", from_model);
  service_.script("GET", "/api/v1/notifications", ScriptedAnswer::error(500, "internal", "boom"));
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_TRUE(app->has_event("notification.catch_up_widen_failed reason=transient"));
  EXPECT_EQ(app->display->posted().back().body, "You have at least 10 unread notifications in Brisel Work.");
  // Twelve were added and the page holds the newest ten, so the first two stay unseen. The braces
  // build a vector from the iterator pair.
  EXPECT_TRUE(all_seen({more.begin() + 2, more.end()}));
  EXPECT_FALSE(manager(*app)->is_seen(more[0]));

  // Missed, then a run that failed, then two pushed and shown: the page holds shown ones, so
  // it ends where this device caught up and the run keeps to it.
  const auto behind = add_many("behind ", 15);
  service_.script("GET", "/api/v1/notifications", ScriptedAnswer::error(500, "internal", "boom"));
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Transient);
  // Marks the two as shown without posting them, so they count as seen but add nothing to the
  // display's list.
  for (const auto& id : add_many("pushed ", 2)) manager(*app)->record_seen(id);
  const auto widened = app->count_event("notification.catch_up_widened count=26 hasMore=false");
  // The page is the two pushed and the newest eight of "behind". Its last item is unseen, yet the
  // seen ones at its top are enough to keep the run from widening, and the seven older ones stay
  // out of the summary.
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_EQ(service_.requests_to("GET", "/api/v1/notifications").back().query, "limit=10");
  EXPECT_EQ(app->count_event("notification.catch_up_widened count=26 hasMore=false"), widened);
  EXPECT_EQ(app->display->posted().back().body, "You have at least 8 unread notifications in Brisel Work.");
  EXPECT_EQ(app->display->posted().size(), 5u);  // "before" and four summaries
}

// One missed push among newer ones the user read elsewhere: the page is not full of unread
// ones, so it ends where this device caught up, and the older unread ones stay alone.
TEST_F(Notifications, APageWithReadItemsDoesNotLookFurtherBack) {
  auto app = start();
  // A run on an empty list still sets the baseline, so the next one is allowed to look further
  // back.
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  for (int i = 0; i < 12; ++i) add("older unread " + std::to_string(i));
  // Twelve shown ones now lie between the unseen older ones and whatever is added next.
  for (int i = 0; i < 12; ++i) manager(*app)->record_seen(add("older unread " + std::to_string(i)));
  add("missed");
  // Nine read ones and "missed" fill the page of ten exactly, with the unseen item last. A test of
  // the last item alone would widen here; the read ones are what stops it.
  for (int i = 0; i < 9; ++i) {
    NotificationSeed seed;
    seed.title = "read " + std::to_string(i);
    seed.read = true;
    (void)service_.add_notification(user_.user_id, std::move(seed), false);
  }
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_EQ(service_.requests_to("GET", "/api/v1/notifications").back().query, "limit=10");
  EXPECT_EQ(titles(*app), std::vector<std::string>{"missed"});
}

// Twenty unread ones before the first run: it shows ten in its summary and leaves the ten
// older ones alone. A later look further back never offers those.
TEST_F(Notifications, TheLookFurtherBackStopsAtTheFirstRunsPage) {
  std::vector<std::string> old;
  for (int i = 0; i < 20; ++i) old.push_back(add("old " + std::to_string(i)));
  auto app = start();
  // The baseline page is old 19 down to old 10. These are marked seen, old 9 down to old 0 are
  // not.
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_EQ(app->display->posted().back().body, "You have at least 10 unread notifications in Brisel Work.");
  std::vector<std::string> missed;
  for (int i = 0; i < 12; ++i) missed.push_back(add("missed " + std::to_string(i)));
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  // The first page is missed 11 to 2, all unseen, so the run widens. The 22 are the twelve missed
  // and the ten of the first run's page; the ten before them are left out and reported by hasMore,
  // hence "at least 12".
  EXPECT_TRUE(app->has_event("notification.catch_up_widened count=22 hasMore=true"));
  EXPECT_EQ(app->display->posted().back().body, "You have at least 12 unread notifications in Brisel Work.");
  for (const auto& id : missed) EXPECT_TRUE(manager(*app)->is_seen(id));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(manager(*app)->is_seen(old[i])) << i;  // the oldest ten
  // The baseline summary was silent, and the second summary chimes once for its twelve items, not
  // once for each.
  EXPECT_EQ(chimes(*app), 1u);
}

// On a slow service the look further back gets what the first fetch left of the limit less
// the reserve for showing: the page in hand is shown in time.
TEST_F(Notifications, ASlowLookFurtherBackLeavesThePageInHandTimeToShow) {
  auto app = start();
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  for (int i = 0; i < 21; ++i) add("missed " + std::to_string(i));
  // The first page well inside the client's 3 s for a request (a loaded machine adds to the
  // delay), the look further back past what the run then has left: at most 5 - 2 - 1 s.
  for (const auto delay : {2000ms, 2600ms}) {
    ScriptedAnswer slow;
    slow.use_model = true;
    slow.delay = delay;
    service_.script("GET", "/api/v1/notifications", slow);
  }
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed) << ::testing::PrintToString(app->events());
  EXPECT_TRUE(app->has_event("notification.catch_up_widen_failed reason=timeout"));
  // A transient reason would mean the client's request limit had struck first, and the budget
  // would not have been tested.
  EXPECT_FALSE(app->has_event("notification.catch_up_widen_failed reason=transient"));
  EXPECT_FALSE(app->has_event("notification.catch_up_timeout timeoutMs=5000"));
  ASSERT_FALSE(app->display->posted().empty());
  EXPECT_EQ(app->display->posted().back().body, "You have at least 10 unread notifications in Brisel Work.");
  EXPECT_TRUE(app->has_event("notification.catch_up_summary_displayed count=10 hasMore=true"));
}

// A sign-out found by the look further back ends the run as the first fetch's does.
TEST_F(Notifications, ASignOutDuringTheLookFurtherBackEndsTheRunSignedOut) {
  auto app = start();
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  for (int i = 0; i < 11; ++i) add("missed " + std::to_string(i));
  ScriptedAnswer from_model;
  from_model.use_model = true;
  service_.script("GET", "/api/v1/notifications", from_model);
  // Two refusals are needed: the first makes the client refresh its token and ask again, and the
  // second, after that refresh, counts as signed out.
  service_.script("GET", "/api/v1/notifications", ScriptedAnswer::error(401, "unauthorized", "no"));
  service_.script("GET", "/api/v1/notifications", ScriptedAnswer::error(401, "unauthorized", "no"));
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::SignedOut);
  EXPECT_TRUE(app->has_event(
      "notification.catch_up_widen_failed authReason=notification_catch_up_unauthorized_after_refresh "
      "reason=signed_out"))
      << ::testing::PrintToString(app->events());
  // Unlike a wider fetch that fails or times out, a sign-out also discards the page in hand.
  EXPECT_TRUE(app->display->posted().size() == 0u);
}

// A summary the desktop takes after the run's limit cut the run off still marks its items.
TEST_F(Notifications, ASummaryCutOffByTheLimitMarksItsItemsWhenTheDesktopTakesIt) {
  auto app = start();
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add("missed " + std::to_string(i)));
  // The first flag holds the display's capability query, the second the post itself. Here the
  // query is answered and the summary gets stuck on its way to the desktop.
  app->display->set_hold(false, true);
  EXPECT_EQ(catch_up(*app, 300ms), CatchUpOutcome::Completed);
  EXPECT_TRUE(app->has_event("notification.catch_up_timeout timeoutMs=300"));
  // Lifted before the release, so later posts go straight through; the one already held waits for
  // release_held.
  app->display->set_hold(false, false);
  EXPECT_EQ(app->display->release_held(), 1u);
  // The marking follows the desktop's answer and not the run, which ended long ago, so it has to
  // be waited for.
  EXPECT_TRUE(eventually([&] { return manager(*app)->is_seen(ids.back()); }));
  for (const auto& id : ids) EXPECT_TRUE(manager(*app)->is_seen(id));
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  EXPECT_TRUE(app->has_event("notification.catch_up_skipped reason=no_unseen"));
  EXPECT_EQ(app->display->posted().size(), 1u);
}

TEST_F(Notifications, TheTimeLimitReleasesTheDisplayLockWhateverTheRunWaitsFor) {
  auto app = start();
  // A held answer of the service.
  auto gate = std::make_shared<devservice::Hold>();
  service_.script("GET", "/api/v1/notifications", ScriptedAnswer::held(gate));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(catch_up(*app, 300ms), CatchUpOutcome::Completed);
  // A run ended by the client's 3 s request limit instead of its own 300 ms would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(app->has_event("notification.catch_up_timeout timeoutMs=300"));
  // The service's answer is still held at this point, so the delivery can succeed because the
  // ended run has let go of the lock, not because its fetch came back.
  EXPECT_EQ(show(*app, pushed_message("p-1")), true);
  gate->release();

  // A desktop that holds the post: the run ends at the limit and the next delivery goes on.
  const auto held = add("held");
  app->display->set_hold(false, true);
  EXPECT_EQ(catch_up(*app, 300ms), CatchUpOutcome::Completed);
  EXPECT_EQ(app->count_event("notification.catch_up_timeout timeoutMs=300"), 2u);
  app->display->set_hold(false, false);
  // The earlier post is still held by the display while this one goes through.
  EXPECT_EQ(show(*app, pushed_message("p-2")), true);
  // The abandoned post reaches the desktop late and is marked shown then, so the next run
  // does not show it again.
  EXPECT_FALSE(manager(*app)->is_seen(held));
  EXPECT_EQ(app->display->release_held(), 1u);
  EXPECT_TRUE(test::eventually([&] { return manager(*app)->is_seen(held); }));
  EXPECT_EQ(catch_up(*app), CatchUpOutcome::Completed);
  const auto shown = titles(*app);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "held"), 1);
}

TEST_F(Notifications, FetchFailuresAndAnOrganisationNotChosen) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    CatchUpOutcome outcome;
    const char* event;
  };
  // Answers are served in order, and the 401 case needs two because the client refreshes after the
  // first. An unreadable body counts as transient like a server error, while an organisation not
  // yet chosen is taken as an empty list and completes.
  const std::vector<Case> cases = {
      {"server error",
       {ScriptedAnswer::error(500, "internal", "boom")},
       CatchUpOutcome::Transient,
       "notification.catch_up_failed reason=transient"},
      {"garbage",
       {ScriptedAnswer::json(200, "{")},
       CatchUpOutcome::Transient,
       "notification.catch_up_failed reason=transient"},
      {"organisation not chosen",
       {ScriptedAnswer::error(403, "auth.organization_required", "choose")},
       CatchUpOutcome::Completed,
       "notification.catch_up_fetched count=0 hasMore=false"},
      {"refused after a refresh",
       {ScriptedAnswer::error(401, "unauthorized", "no"), ScriptedAnswer::error(401, "unauthorized", "no")},
       CatchUpOutcome::SignedOut,
       "notification.catch_up_failed authReason=notification_catch_up_unauthorized_after_refresh reason=signed_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may end signed out, so each one begins with a fresh token and a new process.
    keychain_->put(kRefreshKey, service_.mint_refresh_token(user_.user_id));
    auto app = start();
    for (const auto& answer : c.answers) service_.script("GET", "/api/v1/notifications", answer);
    EXPECT_EQ(catch_up(*app), c.outcome);
    EXPECT_TRUE(app->has_event(c.event)) << ::testing::PrintToString(app->events());
    EXPECT_TRUE(app->display->posted().empty());
  }
}

TEST_F(Notifications, APushedNotificationIsShownOnceAcrossARestart) {
  {
    auto app = start();
    EXPECT_EQ(show(*app, pushed_message("p-1")), true);
    // The same id again is refused from memory; after the restart below, the refusal comes from
    // the stored ids.
    EXPECT_EQ(show(*app, pushed_message("p-1")), false);
    EXPECT_TRUE(eventually([&] { return chimes(*app) == 1; }));
  }
  auto app = start();
  EXPECT_EQ(show(*app, pushed_message("p-1")), false);
  EXPECT_TRUE(app->display->posted().empty());
  EXPECT_TRUE(app->has_event(
      "notification.skipped_duplicate audioPolicy=message_chime kind=dm_received priority=normal targetType=message"));
  // The event still names the chime policy of the kind, but a duplicate asks for no sound.
  EXPECT_EQ(chimes(*app), 0u);
}

TEST_F(Notifications, AStoreThatCannotBeWrittenIsToldOnce) {
  auto app = start();
  const auto path = manager(*app)->store_path();
  ASSERT_TRUE(path);
  // A directory that is not empty takes the place of the store file, so replacing it fails with
  // "Is a directory" even for a user whom file permissions would not stop.
  std::filesystem::remove(*path);
  std::filesystem::create_directories(*path / "in-the-way");  // the rename over it fails
  // A failed write does not stop the notification: both are shown and their ids kept in memory,
  // and the user and the log are told once for the two failures.
  EXPECT_EQ(show(*app, pushed_message("full-1")), true);
  EXPECT_EQ(show(*app, pushed_message("full-2")), true);
  const auto told = app->notifier->posted();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, notifications::kStoreUnwritableTitle);
  EXPECT_NE(told[0].second.find("notifications may be shown again after a restart"), std::string::npos);
  EXPECT_EQ(app->count_event("notification.store_write_failed error=Is a directory"), 1u)
      << ::testing::PrintToString(app->events());
  // Written with everything kept meanwhile once it can be.
  std::filesystem::remove_all(*path);
  // One successful write is enough to catch up, as it stores the whole list, oldest first, and not
  // just the newest id.
  EXPECT_EQ(show(*app, pushed_message("full-3")), true);
  EXPECT_EQ(notifications::seen_store::parse(read_file(*path)),
            (std::vector<std::string>{"full-1", "full-2", "full-3"}));
}

TEST_F(Notifications, ThePostCarriesTheTextsAndTheOpenActionOnlyWithARoute) {
  auto app = start();
  EXPECT_EQ(show(*app, pushed_message("p-1", "5 < 6 & <b>bold</b>")), true);
  // Without a route there is nothing for a click to open, so the post has no open action and
  // nothing listens for its answer.
  auto routeless = pushed_message("p-2", "plain");
  routeless.route.reset();
  EXPECT_EQ(show(*app, routeless), true);
  // Without "body-markup" among the capabilities the text goes out as it is. Escaping it would
  // show the user "5 &lt; 6".
  app->display->set_capabilities(std::vector<std::string>{"body", "actions"});
  EXPECT_EQ(show(*app, pushed_message("p-3", "5 < 6")), true);
  const auto posted = app->display->posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0], (platform::SystemNotification{"Ada Lovelace", "5 &lt; 6 &amp; &lt;b&gt;bold&lt;/b&gt;", true,
                                                    "p-1", "im.received", platform::NotificationUrgency::Normal}));
  EXPECT_EQ(posted[1], (platform::SystemNotification{"Ada Lovelace", "plain", false, "p-2", "im.received",
                                                    platform::NotificationUrgency::Normal}));
  EXPECT_EQ(posted[2].body, "5 < 6");                                    // the server reads no markup
  EXPECT_FALSE(app->display->answer(1, NotificationAnswer::Activated));  // nothing waits on it
}

TEST_F(Notifications, AClickOpensTheRouteAndADismissalDoesNot) {
  auto app = start();
  ASSERT_EQ(show(*app, pushed_message("p-1")), true);
  ASSERT_EQ(show(*app, pushed_message("p-2")), true);
  // Hidden first, so the visibility check at the end proves that the click brought the window
  // back.
  app->backend().window("main")->hide();
  const auto before = app->navigations().size();

  ASSERT_TRUE(app->display->answer(1, NotificationAnswer::Dismissed));
  EXPECT_TRUE(eventually([&] {
    return app->has_event(
        "notification.closed audioPolicy=message_chime kind=dm_received outcome=closed "
        "priority=normal targetType=message");
  }));
  // Lets the backend work off what is queued, so a navigation caused by the dismissal would be
  // counted below.
  app->backend().sync();
  EXPECT_EQ(app->navigations().size(), before);
  EXPECT_FALSE(app->display->answer(1, NotificationAnswer::Activated));  // answered once

  ASSERT_TRUE(app->display->answer(0, NotificationAnswer::Activated));
  ASSERT_TRUE(eventually([&] { return app->navigations().size() == before + 1; }));
  const auto script = app->navigations().back();
  EXPECT_NE(script.find(R"("/messages/channel-7?message=message-9")"), std::string::npos) << script;
  EXPECT_NE(script.find("var notification = true;"), std::string::npos);
  auto main = app->backend().window("main");
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->focused());
  EXPECT_TRUE(
      app->has_event("notification.clicked audioPolicy=message_chime kind=dm_received outcome=default priority=normal "
                     "targetType=message"));
}

TEST_F(Notifications, AClickNeverLeavesTheWebApplication) {
  auto app = start();
  auto odd = pushed_message("p-1");
  // Begins with a slash like a path of the application, but a browser reads a leading double slash
  // as the start of another host.
  odd.route = "//elsewhere.example/x";
  ASSERT_EQ(show(*app, odd), true);
  const auto before = app->navigations().size();
  ASSERT_TRUE(app->display->answer(0, NotificationAnswer::Activated));
  // The click has to be handled before the count is compared, or an unchanged count would prove
  // nothing.
  ASSERT_TRUE(eventually([&] {
    return app->count_event(
               "notification.clicked audioPolicy=message_chime "
               "kind=dm_received outcome=default priority=normal "
               "targetType=message") == 1;
  }));
  app->backend().sync();
  EXPECT_EQ(app->navigations().size(), before);
  // The route is refused but the click is not lost: the window still comes forward.
  EXPECT_TRUE(app->backend().window("main")->focused());
}

TEST_F(Notifications, TheGateClosesAfterAFailureAndReopensOnFocusReconnectAndPermission) {
  auto app = start();
  EXPECT_TRUE(app->has_event("notification.permission status=granted"));
  auto mgr = manager(*app);
  const struct {
    const char* trigger;
    std::function<void()> reopen;
  } triggers[] = {
      {"foreground",
       [&] {
         app->backend().run_event(platform::FocusChanged{"main", true});
       }},
      {"reconnect", [&] { mgr->reopen_display(app->app(), "reconnect"); }},
      {"permission_changed", [&] { EXPECT_TRUE(await_on(app->app(), ask_permission(app->app()))); }},
  };
  int n = 0;
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.trigger);
    // No answer to the capability query makes the next delivery fail and closes the gate. Each
    // delivery uses a new id, f-0 to f-8 over the three triggers, so no false result can come from
    // the duplicate check.
    app->display->set_capabilities(std::nullopt);
    EXPECT_EQ(show(*app, pushed_message("f-" + std::to_string(n++))), false);
    ASSERT_TRUE(mgr->display_gate());
    app->display->set_capabilities(std::vector<std::string>{"actions", "body"});
    const auto queries = app->display->queries();
    // The server would answer again by now, but the gate is still closed. The unchanged query
    // count shows that the delivery is turned away before the display is asked.
    EXPECT_EQ(show(*app, pushed_message("f-" + std::to_string(n++))), false);  // held back
    EXPECT_EQ(app->display->queries(), queries);
    t.reopen();
    // The suppressed count is 1: it covers the delivery held back by the gate, not the failure
    // that closed it.
    EXPECT_TRUE(eventually([&] {
      return app->has_event(std::string("notification.display_retry_allowed reason=settings_unavailable suppressed=1 "
                                        "trigger=") +
                            t.trigger);
    })) << ::testing::PrintToString(app->events());
    EXPECT_EQ(show(*app, pushed_message("f-" + std::to_string(n++))), true);
  }
  // One for each trigger: the deliveries held back do not log the failure again.
  EXPECT_EQ(app->count_event("notification.display_unavailable audioPolicy=message_chime kind=dm_received "
                             "priority=normal reason=settings_unavailable targetType=message"),
            3u);
}

TEST_F(Notifications, WithoutAServerThePermissionIsAnErrorAndNothingIsShown) {
  const struct {
    const char* name;
    std::function<std::shared_ptr<platform::NotificationDisplay>()> make;
  } cases[] = {
      {"no server",
       [] {
         return std::make_shared<platform::headless::HeadlessNotificationDisplay>(
             platform::headless::HeadlessNotificationOptions{.capabilities = std::nullopt});
       }},
      {"no display at all", [] { return nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A display without capabilities and a null display have to end the same way, in a closed gate
    // and not in a crash.
    auto app = start([&](shell::ShellOptions& options) { options.make_notification_display = c.make; });
    EXPECT_TRUE(eventually([&] { return app->has_event("notification.permission status=error"); }));
    EXPECT_EQ(show(*app, pushed_message("p-1")), false);
    EXPECT_EQ(manager(*app)->display_gate()->reason, "settings_unavailable");
  }
}

TEST_F(Notifications, AnAnswerTheDisplayDropsCountsAsNone) {
  auto app = start();
  app->display->set_hold(true, false);
  // show() blocks until the display answers, so it runs on another thread while this one waits for
  // the query to be held and then drops it.
  auto pending = std::async(std::launch::async, [&] { return show(*app, pushed_message("p-1")); });
  ASSERT_TRUE(eventually([&] { return app->display->held() == 1; }));
  EXPECT_EQ(app->display->drop_held(), 1u);
  EXPECT_EQ(pending.get(), false);
  EXPECT_EQ(manager(*app)->display_gate()->reason, "settings_unavailable");

  app->display->set_hold(false, true);
  // The first drop closed the gate. Without this the second delivery would be turned back before
  // its post, and the wait for a held one would fail.
  manager(*app)->reopen_display(app->app(), "reconnect");
  pending = std::async(std::launch::async, [&] { return show(*app, pushed_message("p-2")); });
  ASSERT_TRUE(eventually([&] { return app->display->held() == 1; }));
  EXPECT_EQ(app->display->drop_held(), 1u);
  EXPECT_EQ(pending.get(), false);
  // The reason tells the two steps apart: a lost capability answer is settings_unavailable, a lost
  // answer to the post is os_display_failed.
  EXPECT_EQ(manager(*app)->display_gate()->reason, "os_display_failed");
}

}  // namespace
}  // namespace brisel::test

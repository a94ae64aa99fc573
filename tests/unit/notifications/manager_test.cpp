#include "notifications/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/polling.hpp"
#include "support/temp_dir.hpp"

namespace brisel::notifications {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Event {
  std::string name;
  DiagnosticFields fields;
  [[nodiscard]] std::string field(std::string_view key) const {
    const auto* value = fields.find(key);
    return value ? *value : std::string("<none>");
  }
};

// Scripted display results and chime reports; records every event.
class FakeSink final : public AlertSink {
 public:
  asio::awaitable<PlaybackReport> play_message_chime() override {
    std::lock_guard lock(mutex_);
    ++chimes;
    co_return chime;
  }
  void record(std::string_view event, DiagnosticFields fields) override {
    std::lock_guard lock(mutex_);
    events.push_back(Event{std::string(event), std::move(fields)});
  }
  asio::awaitable<DisplayResult> display_visual(DesktopNotification notification) override {
    ++on_post_count;
    if (on_post) on_post(notification);
    const auto wait = answer_after(notification);
    if (wait > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lock(mutex_);
      if (held && held(notification)) hold = answers_held_;
    }
    if (hold) {
      boost::system::error_code released;
      co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, released));
    }
    std::lock_guard lock(mutex_);
    displayed.push_back(std::move(notification));
    if (results.empty()) co_return DisplayResult{};
    auto next = results.front();
    results.pop_front();
    co_return next;
  }
  // How long the desktop takes to answer for this notification.
  std::function<std::chrono::milliseconds(const DesktopNotification&)> answer_after = [](const DesktopNotification&) {
    return 0ms;
  };
  // Told as each notification is handed to the desktop (as the application's display tells
  // its manager).
  std::function<void(const DesktopNotification&)> on_post;
  std::atomic<int> on_post_count{0};
  // The notifications whose answer the desktop keeps until release_answers(): an answer
  // that comes after a time-out whatever the machine's load, where a fixed delay can be
  // overtaken by a late-running timer.
  void hold_answers(asio::io_context& io, std::function<bool(const DesktopNotification&)> which) {
    std::lock_guard lock(mutex_);
    held = std::move(which);
    answers_held_ = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  }
  // Answers what is held now and lets every later answer through.
  void release_answers() {
    std::lock_guard lock(mutex_);
    if (answers_held_) answers_held_->expires_at(asio::steady_timer::time_point::min());
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  [[nodiscard]] std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::mutex mutex_;
  std::deque<DisplayResult> results;
  PlaybackReport chime{PlaybackRenderer::Platform, PlaybackStatus::Started, std::nullopt};
  std::vector<Event> events;
  std::vector<DesktopNotification> displayed;
  int chimes = 0;

 private:
  std::function<bool(const DesktopNotification&)> held;
  std::shared_ptr<asio::steady_timer> answers_held_;
};

DesktopNotification note(std::string id, bool audible = true) {
  DesktopNotification n;
  n.id = std::move(id);
  n.title = "New message";
  n.target_type = "message";
  n.body = "hello";
  n.route = "/messages/c";
  n.kind = audible ? "dm_received" : "channel_message";
  n.priority = "normal";
  n.audible = audible;
  return n;
}

// As a catch-up item arrives from the list: catch_up set, audible clear.
DesktopNotification listed(std::string id, std::string kind = "dm_received") {
  api::dto::NotificationSummary summary;
  summary.id = std::move(id);
  summary.title = "Listed";
  summary.target_type = "message";
  summary.kind = std::move(kind);
  summary.priority = "normal";
  summary.target_channel_id = "c";
  return DesktopNotification::from_summary(std::move(summary));
}

DisplayResult failure(std::string reason) {
  return std::unexpected(std::move(reason));
}

class ManagerTest : public testing::Test {
 protected:
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failed;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failed = e;
      if (!e) out = std::move(value);
    });
    io_.restart();
    io_.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
  }
  void await(asio::awaitable<void> task) {
    std::exception_ptr failed;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) { failed = e; });
    io_.restart();
    io_.run();
    if (failed) std::rethrow_exception(failed);
  }

  bool deliver(DesktopNotification n, Clock::time_point now = Clock::now()) {
    return await(manager_->deliver(sink_, std::move(n), now));
  }
  void catch_up(std::vector<DesktopNotification> items, bool has_more = false, Clock::time_point now = Clock::now()) {
    await(manager_->deliver_catch_up(sink_, std::move(items), has_more, now));
  }

  asio::io_context io_;
  std::shared_ptr<NotificationManager> manager_ = NotificationManager::create(io_.get_executor());
  std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
};

// ---- the seen store file ---------------------------------------------------------------------

TEST(SeenStore, ReadsOnlyAnArrayOfStringsKeepingTheNewestCopyOfEachId) {
  const struct {
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      {R"(["a","b"])", {"a", "b"}},
      {R"(["a"," ","b"])", {"a", "b"}},
      {R"(["a","\u00a0\u3000",""])", {"a"}},
      {R"([" a "])", {" a "}},  // kept as stored, not trimmed
      {R"(["a","b","a"])", {"b", "a"}},
      {R"(["x","x","x"])", {"x"}},
      {R"([])", {}},
      {R"({"a":"b"})", {}},
      {R"(["a",1])", {}},
      {R"(["a",null])", {}},
      {R"("a")", {}},
      {R"(["a")", {}},
      {"", {}},
      {"[\"\xff\"]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(seen_store::parse(c.text), c.ids);
  }
}

TEST(SeenStore, KeepsTheLast512OfALongFileInStoredOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) ids.push_back("id-" + std::to_string(i));
  const auto kept = seen_store::parse(seen_store::serialize({ids.begin(), ids.end()}));
  ASSERT_EQ(kept.size(), 512u);
  EXPECT_EQ(kept.front(), "id-88");
  EXPECT_EQ(kept.back(), "id-599");
}

TEST(SeenStore, WritesACompactArray) {
  EXPECT_EQ(seen_store::serialize({"a", "b\"c"}), R"(["a","b\"c"])");
  EXPECT_EQ(seen_store::serialize({}), "[]");
}

TEST(SeenStore, AMissingOrUnreadableFileGivesAnEmptyStore) {
  test::TempDir dir;
  EXPECT_EQ(seen_store::load(dir.path() / "none.json").shown.size(), 0u);
  EXPECT_EQ(seen_store::load(dir.path()).shown.size(), 0u);  // a folder
}

class SeenStoreFile : public ManagerTest {
 protected:
  test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "missing-parent" / std::string(kSeenStoreFileName);
};

TEST_F(SeenStoreFile, TheIdsShownSurviveARestart) {
  auto first = NotificationManager::with_store_path(io_.get_executor(), path_);
  first->record_seen("n-1");
  first->record_seen("n-2");
  EXPECT_FALSE(first->flush_store());
  EXPECT_EQ(test::read_file(path_), R"(["n-1","n-2"])");
  auto second = NotificationManager::with_store_path(io_.get_executor(), path_);
  EXPECT_TRUE(second->is_seen("n-1"));
  EXPECT_TRUE(second->is_seen("n-2"));
  EXPECT_FALSE(second->is_seen("n-3"));
}

// A manager that goes (the application quits) leaves no recorded id out of the file, also
// when its pool never ran the write.
TEST_F(SeenStoreFile, AManagerThatGoesWritesWhatThePoolDidNot) {
  auto pool = std::make_shared<asio::thread_pool>(1);
  pool->stop();
  {
    auto manager = NotificationManager::with_store_path(io_.get_executor(), path_, {}, pool);
    manager->record_seen("n-1");
    manager->record_seen("n-2");
  }
  EXPECT_EQ(test::read_file(path_), R"(["n-1","n-2"])");
}

TEST_F(SeenStoreFile, The513thIdEvictsTheOldestFromMemoryAndFile) {
  auto manager = NotificationManager::with_store_path(io_.get_executor(), path_);
  std::vector<std::string> ids;
  for (int i = 0; i < 513; ++i) ids.push_back("n-" + std::to_string(i));
  manager->record_many_seen(ids);
  EXPECT_FALSE(manager->is_seen("n-0"));
  EXPECT_TRUE(manager->is_seen("n-1"));
  EXPECT_FALSE(manager->flush_store());
  const auto stored = seen_store::parse(test::read_file(path_));
  ASSERT_EQ(stored.size(), 512u);
  EXPECT_EQ(stored.front(), "n-1");
  EXPECT_EQ(stored.back(), "n-512");
  EXPECT_EQ(manager->seen_ids(), stored);
}

TEST_F(SeenStoreFile, RecordingKnownIdsStillRewritesTheFile) {
  auto manager = NotificationManager::with_store_path(io_.get_executor(), path_);
  manager->record_many_seen({"a", "b"});
  EXPECT_FALSE(manager->flush_store());
  std::filesystem::remove(path_);
  manager->record_many_seen({"b", "a"});
  EXPECT_FALSE(manager->flush_store());
  EXPECT_EQ(test::read_file(path_), R"(["a","b"])");
}

// A file that lists an id twice: evicting the older copy must not forget the id while its
// newer copy is still listed, or that notification would show again.
TEST_F(SeenStoreFile, ALoadedDuplicateKeepsItsIdThroughEviction) {
  std::vector<std::string> stored = {"dup"};
  for (int i = 0; i < 510; ++i) stored.push_back("n-" + std::to_string(i));
  stored.push_back("dup");  // 512 entries, 511 ids
  std::filesystem::create_directories(path_.parent_path());
  { std::ofstream(path_) << seen_store::serialize({stored.begin(), stored.end()}); }
  auto manager = NotificationManager::with_store_path(io_.get_executor(), path_);
  EXPECT_EQ(manager->seen_ids().size(), 511u);
  manager->record_many_seen({"new-1", "new-2"});
  EXPECT_TRUE(manager->is_seen("dup"));
  EXPECT_FALSE(manager->is_seen("n-0"));
  EXPECT_EQ(manager->seen_ids().size(), 512u);
  EXPECT_FALSE(manager->flush_store());
  const auto after = seen_store::parse(test::read_file(path_));
  EXPECT_EQ(std::count(after.begin(), after.end(), "dup"), 1);
}

TEST_F(SeenStoreFile, AnUnwritableStoreIsToldOnceAndWrittenWhenItCanBe) {
  const auto blocker = dir_.path() / "folder";
  { std::ofstream(blocker) << "x"; }
  const auto path = blocker / "shown-notifications.json";
  auto manager = NotificationManager::with_store_path(io_.get_executor(), path);
  std::vector<std::error_code> told;
  manager->set_store_failure_listener([&told](std::error_code error) { told.push_back(error); });
  // Each record written before the next, its outcome told on the manager's executor.
  const auto record = [&](std::string id) {
    manager->record_seen(id);
    (void)manager->flush_store();
    io_.restart();
    io_.poll();
  };
  record("n-1");  // the parent cannot be made
  record("n-2");
  EXPECT_TRUE(manager->is_seen("n-1"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0]);
  // Once the folder can be made, the next record writes every id kept meanwhile.
  std::filesystem::remove(blocker);
  record("n-3");
  EXPECT_EQ(test::read_file(path), R"(["n-1","n-2","n-3"])");
  // A later failure is told again.
  std::filesystem::remove_all(blocker);
  { std::ofstream(blocker) << "x"; }
  record("n-4");
  EXPECT_EQ(told.size(), 2u);
}

// A pool whose one thread is held until the test lets it go: the store's writes wait.
struct HeldPool {
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(1);
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  HeldPool() {
    asio::post(*pool, [release = release] {
      while (!*release) std::this_thread::sleep_for(1ms);
    });
  }
  ~HeldPool() { *release = true; }
};

// The recording thread never writes: a record returns with the pool held, its ids read as
// seen at once, and the file follows once the pool runs.
TEST_F(SeenStoreFile, ARecordReturnsBeforeTheWriteAndReadsItsOwnIds) {
  HeldPool held;
  auto manager = NotificationManager::with_store_path(io_.get_executor(), path_, {}, held.pool);
  for (int i = 0; i < 50; ++i) manager->record_seen("n-" + std::to_string(i));
  EXPECT_TRUE(manager->is_seen("n-49"));
  EXPECT_TRUE(manager->is_seen_or_claimed("n-0"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  *held.release = true;
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(path_); }));
  EXPECT_FALSE(manager->flush_store());
  EXPECT_EQ(seen_store::parse(test::read_file(path_)), manager->seen_ids());
}

// A notification the desktop took counts as displayed, chimes and ends its delivery only
// once the file holding its id is synced: a crash before then shows it again rather than
// never, and one after never shows it twice. The task thread runs other work meanwhile.
TEST_F(SeenStoreFile, ADisplayIsDoneOnlyOnceItsIdIsOnDisk) {
  HeldPool held;
  manager_ = NotificationManager::with_store_path(io_.get_executor(), path_, {}, held.pool);
  std::optional<bool> delivered;
  asio::co_spawn(io_, manager_->deliver(sink_, note("n-1"), Clock::now()),
                 [&](std::exception_ptr, bool shown) { delivered = shown; });
  bool other_work_ran = false;
  asio::post(io_, [&] { other_work_ran = true; });
  io_.restart();
  for (int i = 0; i < 50 && sink_->displayed.empty(); ++i) io_.run_for(1ms);
  io_.run_for(20ms);
  EXPECT_TRUE(other_work_ran);
  EXPECT_EQ(sink_->displayed.size(), 1u);
  EXPECT_TRUE(manager_->is_seen("n-1"));
  EXPECT_FALSE(delivered.has_value());
  EXPECT_TRUE(sink_->named("notification.displayed").empty());
  EXPECT_EQ(sink_->chimes, 0);

  *held.release = true;
  io_.restart();
  io_.run();
  EXPECT_EQ(delivered, std::optional<bool>(true));
  EXPECT_EQ(test::read_file(path_), R"(["n-1"])");
  EXPECT_EQ(sink_->named("notification.displayed").size(), 1u);
  EXPECT_EQ(sink_->chimes, 1);
}

// At quit the answers of three notifications handed to the server have not come: they are
// on the desktop, so they count as shown, and the next start does not show them again. One
// still waiting to be handed over is not on the desktop: it stays unseen.
TEST_F(SeenStoreFile, AtQuitTheNotificationsHandedToTheServerCountAsShown) {
  manager_ = NotificationManager::with_store_path(io_.get_executor(), path_);
  sink_->hold_answers(io_, [](const DesktopNotification&) { return true; });
  sink_->on_post = [this](const DesktopNotification& n) {
    if (n.id != "not-handed-over") manager_->note_posted(n.id);
  };
  for (const auto* id : {"a", "b", "c", "not-handed-over"})
    asio::co_spawn(io_, manager_->deliver(sink_, note(id), Clock::now()), asio::detached);
  io_.restart();
  const auto all_out = [&] { return sink_->on_post_count == 4; };
  for (int i = 0; i < 5000 && !all_out(); ++i) io_.run_for(1ms);
  ASSERT_TRUE(all_out());
  EXPECT_FALSE(manager_->is_seen("a"));

  EXPECT_FALSE(manager_->keep_in_flight_and_flush());
  auto restarted = NotificationManager::with_store_path(io_.get_executor(), path_);
  for (const auto* id : {"a", "b", "c"}) EXPECT_TRUE(restarted->is_seen(id)) << id;
  EXPECT_FALSE(restarted->is_seen("not-handed-over"));
  // A summary handed over counts with the items it stands for.
  auto summary = note("summary");
  asio::co_spawn(io_, manager_->display_once(sink_, summary, Clock::now(), {"item-1", "item-2"}), asio::detached);
  for (int i = 0; i < 5000 && sink_->on_post_count < 5; ++i) io_.run_for(1ms);
  ASSERT_EQ(sink_->on_post_count, 5);
  EXPECT_FALSE(manager_->keep_in_flight_and_flush());
  restarted = NotificationManager::with_store_path(io_.get_executor(), path_);
  for (const auto* id : {"summary", "item-1", "item-2"}) EXPECT_TRUE(restarted->is_seen(id)) << id;
  sink_->release_answers();
  io_.run();
}

// A write that has ended answers the tickets it holds, the newest one included, whether the
// ticket is given before the write ends or after it.
TEST(ShownStoreWriter, AnswersEveryTicketItsWriteHoldsTheNewestIncluded) {
  test::TempDir dir;
  const auto path = dir.path() / std::string(kSeenStoreFileName);
  for (const bool after_the_write : {false, true}) {
    SCOPED_TRACE(after_the_write ? "asked after the write" : "asked before the write");
    HeldPool held;
    auto writer = std::make_shared<ShownStoreWriter>(path, BoundedIds{kSeenCapacity}, held.pool);
    (void)writer->record({"n-1"});
    const auto newest = writer->record({"n-2"});
    std::atomic<int> answered{0};
    const auto answer = [&answered](std::error_code error) {
      EXPECT_FALSE(error);
      ++answered;
    };
    if (!after_the_write) {
      writer->when_written(newest, answer);
      writer->when_written(newest - 1, answer);
      EXPECT_EQ(answered, 0);
    }
    *held.release = true;
    EXPECT_FALSE(writer->flush());
    if (after_the_write) {
      // Answered at once, on this thread.
      writer->when_written(newest, answer);
      writer->when_written(newest - 1, answer);
    }
    EXPECT_TRUE(test::eventually([&] { return answered == 2; }));
    EXPECT_EQ(seen_store::parse(test::read_file(path)), (std::vector<std::string>{"n-1", "n-2"}));
  }
}

// ---- bounded sets ----------------------------------------------------------------------------

TEST(BoundedIds, EvictsTheOldestPastItsCapacity) {
  BoundedIds ids(2);
  EXPECT_TRUE(ids.insert("a"));
  EXPECT_FALSE(ids.insert("a"));
  EXPECT_TRUE(ids.insert("b"));
  EXPECT_TRUE(ids.insert("c"));
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_EQ(ids.order(), (std::deque<std::string>{"b", "c"}));
}

TEST_F(ManagerTest, LeasesAndChimesAreRememberedUpTo512) {
  EXPECT_TRUE(manager_->accept_lease("lease-0"));
  EXPECT_FALSE(manager_->accept_lease("lease-0"));
  for (int i = 1; i <= 512; ++i) EXPECT_TRUE(manager_->accept_lease("lease-" + std::to_string(i)));
  EXPECT_TRUE(manager_->accept_lease("lease-0"));  // evicted, so taken again

  manager_->record_audio_seen("n-0");
  for (int i = 1; i <= 512; ++i) manager_->record_audio_seen("n-" + std::to_string(i));
  EXPECT_FALSE(manager_->is_audio_seen("n-0"));
  EXPECT_TRUE(manager_->is_audio_seen("n-512"));
}

TEST_F(ManagerTest, AWaitForAShownIdIsWokenByItsRecordNotByLookingAgainAndAgain) {
  // Recorded from another thread a while after the wait began, as a display's answer is.
  std::thread recorder([this] {
    std::this_thread::sleep_for(300ms);
    manager_->record_seen("late");
  });
  std::optional<bool> shown;
  std::exception_ptr failed;
  asio::co_spawn(io_, manager_->wait_shown("late", 10s), [&](std::exception_ptr e, bool value) {
    failed = e;
    shown = value;
  });
  io_.restart();
  const auto handlers = io_.run();
  recorder.join();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(*shown);
  // A wait that looked every 20 ms would have run fifteen times or more.
  EXPECT_LT(handlers, 15u);
}

TEST_F(ManagerTest, AWaitForAShownIdEndsAtItsLimitOrAtOnceForOneShownBefore) {
  EXPECT_FALSE(await(manager_->wait_shown("never", 50ms)));
  manager_->record_seen("known");
  const auto t0 = Clock::now();
  EXPECT_TRUE(await(manager_->wait_shown("known", 10s)));
  EXPECT_LT(Clock::now() - t0, 5s);
  // A wait that ended leaves nothing behind for a later record to wake.
  manager_->record_seen("never");
  EXPECT_TRUE(await(manager_->wait_shown("never", 10s)));
}

TEST_F(ManagerTest, PrimingAnswersThePreviousFlag) {
  EXPECT_FALSE(manager_->prime_catch_up());
  EXPECT_TRUE(manager_->prime_catch_up());
}

// ---- the display gate ------------------------------------------------------------------------

TEST_F(ManagerTest, BlockingReportsOnlyANewReason) {
  const auto t0 = Clock::now();
  EXPECT_TRUE(manager_->block_display("os_display_failed", t0));
  EXPECT_FALSE(manager_->block_display("os_display_failed", t0 + 1s));
  EXPECT_TRUE(manager_->block_display("settings_unavailable", t0 + 2s));
  EXPECT_EQ(manager_->display_gate(), (BlockedDisplay{"settings_unavailable", 0, t0 + 2s}));
}

TEST_F(ManagerTest, TheGateRefusesFor300SecondsThenLetsEachTryWithoutOpening) {
  const auto t0 = Clock::now();
  (void)manager_->block_display("os_display_failed", t0);
  EXPECT_FALSE(manager_->display_allowed(t0 - 5s));  // an earlier instant counts as none elapsed
  EXPECT_FALSE(manager_->display_allowed(t0 + 299s));
  EXPECT_TRUE(manager_->display_allowed(t0 + 300s));
  EXPECT_TRUE(manager_->display_allowed(t0 + 301s));
  EXPECT_EQ(manager_->display_gate(), (BlockedDisplay{"os_display_failed", 2, t0}));
  manager_->clear_display_gate();
  EXPECT_TRUE(manager_->display_allowed(t0));
}

TEST_F(ManagerTest, ReopeningReportsWhatTheClosedGateHeldBack) {
  const auto t0 = Clock::now();
  (void)manager_->block_display("os_display_failed", t0 - 10s);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(deliver(note("n-" + std::to_string(i)), t0));
  EXPECT_TRUE(sink_->displayed.empty());
  manager_->reopen_display(*sink_, "foreground");
  const auto retry = sink_->named("notification.display_retry_allowed");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("trigger"), "foreground");
  EXPECT_EQ(retry[0].field("reason"), "os_display_failed");
  EXPECT_EQ(retry[0].field("suppressed"), "3");
  EXPECT_FALSE(manager_->display_gate());
  manager_->reopen_display(*sink_, "reconnect");  // open: nothing to say
  EXPECT_EQ(sink_->named("notification.display_retry_allowed").size(), 1u);
}

TEST_F(ManagerTest, AFailureIsReportedOncePerDistinctReason) {
  const auto t0 = Clock::now();
  sink_->results = {failure("os_display_failed"), failure("os_display_failed"), failure("settings_unavailable")};
  EXPECT_FALSE(deliver(note("a"), t0));
  EXPECT_FALSE(deliver(note("b"), t0 + 301s));
  EXPECT_FALSE(deliver(note("c"), t0 + 602s));
  const auto unavailable = sink_->named("notification.display_unavailable");
  ASSERT_EQ(unavailable.size(), 2u);
  EXPECT_EQ(unavailable[0].field("reason"), "os_display_failed");
  EXPECT_EQ(unavailable[0].field("kind"), "dm_received");
  EXPECT_EQ(unavailable[1].field("reason"), "settings_unavailable");
  EXPECT_EQ(sink_->displayed.size(), 3u);
}

TEST_F(ManagerTest, ASuccessfulDisplayOpensTheGate) {
  const auto t0 = Clock::now();
  (void)manager_->block_display("os_display_failed", t0 - 301s);
  EXPECT_TRUE(deliver(note("a"), t0));
  EXPECT_FALSE(manager_->display_gate());
}

// ---- deliveries ------------------------------------------------------------------------------

TEST_F(ManagerTest, AShownIdIsSkippedWithoutDisplayOrChime) {
  manager_->record_seen("a");
  EXPECT_FALSE(deliver(note("a")));
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"notification.skipped_duplicate"});
  EXPECT_TRUE(sink_->displayed.empty());
  EXPECT_EQ(sink_->chimes, 0);
}

TEST_F(ManagerTest, ADisplayedNotificationIsMarkedSeenAndChimesOnce) {
  EXPECT_TRUE(deliver(note("a")));
  EXPECT_TRUE(manager_->is_seen("a"));
  EXPECT_TRUE(manager_->is_audio_seen("a"));
  EXPECT_EQ(sink_->chimes, 1);
  ASSERT_EQ(sink_->named("notification.displayed").size(), 1u);
  EXPECT_EQ(sink_->named("notification.displayed")[0].field("surface"), "os_notification");
  const auto audio = sink_->named("notification.audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].field("decision"), "played");
  EXPECT_EQ(sink_->names().front(), "notification.received");
  EXPECT_FALSE(deliver(note("a")));  // once
  EXPECT_EQ(sink_->chimes, 1);
}

TEST_F(ManagerTest, AFailedOrHeldBackDisplayIsNotSeenAndDoesNotChime) {
  sink_->results = {failure("os_display_failed")};
  EXPECT_FALSE(deliver(note("a")));
  EXPECT_FALSE(manager_->is_seen("a"));
  EXPECT_FALSE(deliver(note("b")));  // held back by the closed gate
  EXPECT_EQ(sink_->chimes, 0);
  const auto audio = sink_->named("notification.audio");
  ASSERT_EQ(audio.size(), 2u);
  for (const auto& e : audio) {
    EXPECT_EQ(e.field("decision"), "suppressed");
    EXPECT_EQ(e.field("reason"), "not_displayed");
  }
  manager_->reopen_display(*sink_, "foreground");
  EXPECT_TRUE(deliver(note("a")));  // shown, and chimed, by a later delivery
  EXPECT_EQ(sink_->chimes, 1);
}

class SlowDesktop : public ManagerTest {
 protected:
  SlowDesktop() {
    manager_ = NotificationManager::create(io_.get_executor(), ManagerTimings{.display_timeout = 50ms});
  }
};

TEST_F(SlowDesktop, AnAnswerPastTheTimeOutFailsTheDisplayThenMarksItShownWhenItComes) {
  sink_->answer_after = [](const DesktopNotification& n) { return n.id == "a" ? 300ms : 0ms; };
  EXPECT_FALSE(deliver(note("a")));  // the run also lets the late answer arrive
  EXPECT_EQ(sink_->named("notification.display_timed_out").size(), 1u);
  EXPECT_EQ(sink_->named("notification.display_timed_out")[0].field("timeoutMs"), "50");
  EXPECT_EQ(sink_->named("notification.display_unavailable").size(), 1u);
  EXPECT_EQ(sink_->chimes, 0);
  // Late, yet shown: recorded so, and never shown again.
  EXPECT_TRUE(manager_->is_seen("a"));
  const auto displayed = sink_->named("notification.displayed");
  ASSERT_EQ(displayed.size(), 1u);
  EXPECT_EQ(displayed[0].field("late"), "true");
  // The server works after all: the gate its time-out closed is open again.
  EXPECT_FALSE(manager_->display_gate());
  EXPECT_FALSE(deliver(note("a")));
  EXPECT_EQ(sink_->displayed.size(), 1u);
  EXPECT_TRUE(deliver(note("b")));
}

// The gate follows what the server last showed. "a" is held past its time-out (and shown
// late), "b", asked after it, is shown at once, "c" comes between a's time-out and a's late
// answer: a's time-out must not close the gate that b's success showed open.
TEST_F(SlowDesktop, ATimeOutOfADisplayStartedBeforeALaterSuccessDoesNotCloseTheGate) {
  sink_->hold_answers(io_, [](const DesktopNotification& n) { return n.id == "a"; });
  std::map<std::string, bool> shown;
  // "c" is asked past a's time-out, and a answers after c's delivery.
  asio::co_spawn(io_, manager_->deliver(sink_, note("a"), Clock::now()), [&](std::exception_ptr, bool ok) {
    shown["a"] = ok;
    asio::co_spawn(io_, manager_->deliver(sink_, note("c"), Clock::now()), [&](std::exception_ptr, bool c_shown) {
      shown["c"] = c_shown;
      sink_->release_answers();
    });
  });
  asio::co_spawn(io_, manager_->deliver(sink_, note("b"), Clock::now()),
                 [&shown](std::exception_ptr, bool ok) { shown["b"] = ok; });
  io_.run();
  EXPECT_EQ(shown, (std::map<std::string, bool>{{"a", false}, {"b", true}, {"c", true}}));
  EXPECT_EQ(sink_->named("notification.display_timed_out").size(), 1u);
  EXPECT_TRUE(sink_->named("notification.display_unavailable").empty());
  EXPECT_FALSE(manager_->display_gate());
  for (const auto* id : {"a", "b", "c"}) EXPECT_TRUE(manager_->is_seen(id)) << id;
}

// A late success opens a gate that held displays back, and what it held back is fetched
// again (the reopen listener), as on any reopening.
TEST_F(SlowDesktop, ALateSuccessOpensTheGateAndFetchesWhatItHeldBack) {
  // A window the run outlasts: the reopening at its end finds the gate open already.
  manager_ = NotificationManager::create(io_.get_executor(),
                                         ManagerTimings{.display_timeout = 50ms, .gate_window = 600ms});
  int reopened = 0;
  manager_->set_reopen_listener([&reopened] { ++reopened; });
  // "b" is asked once a's delivery gave up, and a answers once b's was refused.
  sink_->hold_answers(io_, [](const DesktopNotification& n) { return n.id == "a"; });
  bool first = true;
  bool held = true;
  asio::co_spawn(io_, manager_->deliver(sink_, note("a"), Clock::now()), [&](std::exception_ptr, bool ok) {
    first = ok;
    asio::co_spawn(io_, manager_->deliver(sink_, note("b"), Clock::now()), [&](std::exception_ptr, bool shown) {
      held = shown;
      sink_->release_answers();
    });
  });
  io_.run();
  EXPECT_FALSE(first);
  EXPECT_FALSE(held);  // refused by the gate a's time-out closed
  EXPECT_FALSE(manager_->display_gate());
  const auto retry = sink_->named("notification.display_retry_allowed");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("trigger"), "display_succeeded");
  EXPECT_EQ(retry[0].field("suppressed"), "1");
  EXPECT_EQ(reopened, 1);
  EXPECT_TRUE(deliver(note("b")));
}

// A burst that fails together closes the gate once: one record, the window counted from the
// first failure and not pushed back by the rest, so the reopening at its end still comes.
TEST_F(ManagerTest, ABurstsTimeOutsCloseTheGateOnce) {
  manager_ = NotificationManager::create(io_.get_executor(),
                                         ManagerTimings{.display_timeout = 30ms, .gate_window = 100ms});
  int reopened = 0;
  manager_->set_reopen_listener([&reopened] { ++reopened; });
  // The desktop answers, each a failure, once every delivery has given up on it.
  sink_->hold_answers(io_, [](const DesktopNotification&) { return true; });
  sink_->results.assign(5, failure("os_display_failed"));
  const auto t0 = Clock::now();
  int returned = 0;
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(io_, manager_->deliver(sink_, note("n-" + std::to_string(i)), t0 + std::chrono::milliseconds(i)),
                   [&](std::exception_ptr, bool) {
                     if (++returned == 5) sink_->release_answers();
                   });
  io_.run();
  EXPECT_EQ(returned, 5);
  EXPECT_EQ(sink_->named("notification.display_timed_out").size(), 5u);
  EXPECT_EQ(sink_->named("notification.display_unavailable").size(), 1u);
  const auto retry = sink_->named("notification.display_retry_allowed");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("trigger"), "window_elapsed");
  EXPECT_EQ(reopened, 1);
}

// A desktop that answers each notification from a thread of its own, at the moment the test
// set relative to the delivery's time-out: as an answer from the desktop's bus comes.
class ClockedDesktop final : public AlertSink {
 public:
  explicit ClockedDesktop(std::chrono::microseconds limit) : limit_(limit) {
    thread_ = std::thread([this] { answers_.run(); });
  }
  ClockedDesktop(const ClockedDesktop&) = delete;
  ClockedDesktop& operator=(const ClockedDesktop&) = delete;
  ~ClockedDesktop() override {
    keep_.reset();
    thread_.join();
  }

  void answer_at(const std::string& id, std::chrono::microseconds offset) {
    std::lock_guard lock(mutex_);
    offsets_[id] = offset;
  }
  asio::awaitable<DisplayResult> display_visual(DesktopNotification notification) override {
    std::chrono::microseconds offset{};
    {
      std::lock_guard lock(mutex_);
      offset = offsets_.at(notification.id);
    }
    support::Handoff<DisplayResult> answer(co_await asio::this_coro::executor);
    auto timer = std::make_shared<asio::steady_timer>(answers_, Clock::now() + limit_ + offset);
    timer->async_wait([this, timer, send = answer.sender(), id = notification.id](boost::system::error_code) {
      {
        std::lock_guard lock(mutex_);
        answered_.push_back(id);
      }
      send(DisplayResult{});
    });
    co_return co_await answer.receive();
  }
  asio::awaitable<PlaybackReport> play_message_chime() override {
    ++chimes;
    co_return PlaybackReport{PlaybackRenderer::Platform, PlaybackStatus::Started, std::nullopt};
  }
  void record(std::string_view, DiagnosticFields) override {}

  [[nodiscard]] std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_.size();
  }

  std::atomic<int> chimes{0};

 private:
  std::chrono::microseconds limit_;
  asio::io_context answers_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_ = asio::make_work_guard(answers_);
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::microseconds> offsets_;
  std::vector<std::string> answered_;
};

// The desktop's answer lands all around the display's time-out, many times over: every
// delivery returns (a bounded wait stands for "never"), every notification the desktop took
// is marked shown, the ones taken in time chime once each, and the gate ends open.
TEST(DisplayAtTheLimit, EveryDeliveryReturnsAndEveryShownOneIsMarkedChimedOnceAndOpensTheGate) {
  constexpr auto kLimit = 20ms;
  const std::vector<std::chrono::microseconds> offsets = {-3000us, -800us, -300us, -150us, -60us, -20us, 0us,
                                                         20us,     60us,   150us,  300us,  800us,  3000us};
  constexpr int kRounds = 40;
  asio::io_context io;  // the task thread
  auto manager = NotificationManager::create(
      io.get_executor(), ManagerTimings{.display_timeout = kLimit, .chime_interval = std::chrono::milliseconds(0)});
  auto desktop = std::make_shared<ClockedDesktop>(kLimit);
  int in_time = 0;
  int late = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_FALSE(manager->display_gate());
    const int chimes_before = desktop->chimes;
    const std::size_t answered_before = desktop->answered();
    std::vector<std::optional<bool>> results(offsets.size());
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      ids.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
      desktop->answer_at(ids.back(), offsets[i]);
      asio::co_spawn(io, manager->deliver(desktop, note(ids.back()), Clock::now()),
                     [&results, i](std::exception_ptr, bool shown) { results[i] = shown; });
    }
    const auto returned = [&] { return std::ranges::all_of(results, [](const auto& r) { return r.has_value(); }); };
    const auto deadline = Clock::now() + 5s;
    io.restart();
    const auto all_seen = [&] { return std::ranges::all_of(ids, [&](const auto& id) { return manager->is_seen(id); }); };
    while ((!returned() || desktop->answered() - answered_before < offsets.size() || !all_seen()) &&
           Clock::now() < deadline)
      io.run_for(5ms);
    ASSERT_TRUE(returned()) << "a delivery never returned";
    int shown_in_time = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_TRUE(manager->is_seen(ids[i])) << ids[i];
      EXPECT_EQ(manager->is_audio_seen(ids[i]), *results[i]) << ids[i];
      shown_in_time += *results[i] ? 1 : 0;
    }
    EXPECT_EQ(desktop->chimes - chimes_before, shown_in_time);
    EXPECT_FALSE(manager->display_gate());
    in_time += shown_in_time;
    late += static_cast<int>(offsets.size()) - shown_in_time;
  }
  // Both sides of the limit were met.
  EXPECT_GT(in_time, 0);
  EXPECT_GT(late, 0);
}

TEST_F(SlowDesktop, OneIdOnItsWayToTheDesktopIsNotPostedAgain) {
  // Two pushes of one notification, and a catch-up listing it, while the desktop answers the
  // first slowly: one post.
  sink_->answer_after = [](const DesktopNotification&) { return 30ms; };
  (void)manager_->prime_catch_up();
  std::vector<bool> results(2, true);
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io_, manager_->deliver(sink_, note("a"), Clock::now()),
                   [&results, i](std::exception_ptr, bool shown) { results[i] = shown; });
  asio::co_spawn(io_, manager_->deliver_catch_up(sink_, {listed("a")}, false, Clock::now()), asio::detached);
  io_.run();
  EXPECT_EQ(sink_->displayed.size(), 1u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(sink_->named("notification.skipped_duplicate").size(), 2u);
  EXPECT_EQ(sink_->chimes, 1);
}

TEST_F(SlowDesktop, AnIdOnItsWayToTheDesktopIsLeftOutOfACatchUpSummary) {
  // A catch-up of five while the desktop has yet to answer for one of them: that one is
  // shown by its own delivery, the summary stands for the other four.
  sink_->answer_after = [](const DesktopNotification&) { return 30ms; };
  (void)manager_->prime_catch_up();
  bool shown = false;
  asio::co_spawn(io_, manager_->deliver(sink_, note("a"), Clock::now()),
                 [&shown](std::exception_ptr, bool ok) { shown = ok; });
  asio::co_spawn(io_,
                 manager_->deliver_catch_up(sink_, {listed("a"), listed("b"), listed("c"), listed("d"), listed("e")},
                                            false, Clock::now()),
                 asio::detached);
  io_.run();
  EXPECT_TRUE(shown);
  std::vector<std::string> ids;
  for (const auto& n : sink_->displayed) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "notification.catch_up:b,c,d,e"}));
  for (const auto* id : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(manager_->is_seen(id)) << id;
}

TEST_F(SlowDesktop, ASlowAnswerHoldsBackNoOtherNotification) {
  // "slow" is asked first and answered 20 ms later, unless the other two are up by then: were
  // deliveries waiting on each other's answer, it would be shown first.
  manager_ = NotificationManager::create(io_.get_executor(), ManagerTimings{.display_timeout = 2s});
  auto sink = sink_;
  sink_->answer_after = [sink](const DesktopNotification& n) {
    if (n.id != "slow") return 0ms;
    std::lock_guard lock(sink->mutex_);
    return sink->displayed.size() >= 2 ? 0ms : 20ms;
  };
  std::vector<bool> shown(3, false);
  const std::vector<std::string> ids = {"slow", "b", "c"};
  for (std::size_t i = 0; i < ids.size(); ++i)
    asio::co_spawn(io_, manager_->deliver(sink_, note(ids[i]), Clock::now()),
                   [&shown, i](std::exception_ptr, bool ok) { shown[i] = ok; });
  io_.run();
  EXPECT_EQ(shown, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(sink_->named("notification.display_timed_out").empty());
  ASSERT_EQ(sink_->displayed.size(), 3u);
  EXPECT_EQ(sink_->displayed[2].id, "slow");
}

TEST_F(ManagerTest, ABurstChimesOncePerIntervalAndEachKindKeepsItsOwnPace) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(deliver(note("burst-" + std::to_string(i))));
  EXPECT_EQ(sink_->chimes, 1);
  const auto audio = sink_->named("notification.audio");
  ASSERT_EQ(audio.size(), 5u);
  for (std::size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].field("reason"), "rate_limited");
  EXPECT_EQ(sink_->displayed.size(), 5u);  // each still shown
  // A summary has its own pace.
  auto summary = note("summary-1");
  await(manager_->play_audio_once(sink_, summary, true, ChimeKind::Summary));
  EXPECT_EQ(sink_->chimes, 2);
  const auto t0 = Clock::now();
  EXPECT_TRUE(manager_->take_chime_slot(ChimeKind::Message, t0 + 1s));
  EXPECT_FALSE(manager_->take_chime_slot(ChimeKind::Message, t0 + 1999ms));
  EXPECT_TRUE(manager_->take_chime_slot(ChimeKind::Message, t0 + 2s));
}

TEST_F(ManagerTest, AReopenedGateCallsItsListenerAndSoDoesTheEndOfItsWindow) {
  int reopened = 0;
  manager_->set_reopen_listener([&reopened] { ++reopened; });
  manager_->reopen_display(*sink_, "foreground");  // open: nothing to do
  EXPECT_EQ(reopened, 0);
  (void)manager_->block_display("os_display_failed", Clock::now());
  manager_->reopen_display(*sink_, "foreground");
  EXPECT_EQ(reopened, 1);

  manager_ = NotificationManager::create(io_.get_executor(), ManagerTimings{.gate_window = 30ms});
  manager_->set_reopen_listener([&reopened] { ++reopened; });
  sink_->results = {failure("os_display_failed")};
  EXPECT_FALSE(deliver(note("a")));  // runs until the window's end
  EXPECT_EQ(reopened, 2);
  const auto retry = sink_->named("notification.display_retry_allowed");
  ASSERT_EQ(retry.size(), 2u);
  EXPECT_EQ(retry[1].field("trigger"), "window_elapsed");
  EXPECT_FALSE(manager_->display_gate());
}

// A server that takes the name (after one went, or in its place) opens the gate at once,
// and what the gate held back is fetched again.
TEST_F(ManagerTest, ANewServerOpensTheGateAtOnceAndFetchesWhatItHeldBack) {
  sink_->results = {failure("settings_unavailable")};
  EXPECT_FALSE(deliver(note("a")));
  EXPECT_FALSE(deliver(note("b")));  // held back
  ASSERT_TRUE(manager_->display_gate());
  // (Set only now: the gate's own reopening, minutes away, is not waited for.)
  int reopened = 0;
  manager_->set_reopen_listener([&reopened] { ++reopened; });
  manager_->server_changed(*sink_);
  EXPECT_FALSE(manager_->display_gate());
  EXPECT_EQ(reopened, 1);
  const auto retry = sink_->named("notification.display_retry_allowed");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("trigger"), "server_changed");
  EXPECT_EQ(retry[0].field("reason"), "settings_unavailable");
  EXPECT_EQ(retry[0].field("suppressed"), "1");
  EXPECT_TRUE(deliver(note("c")));
  // With the gate open, a new server has nothing to reopen.
  manager_->server_changed(*sink_);
  EXPECT_EQ(reopened, 1);
}

// A display out to the server that went fails after the new one took the name: the gate
// stays open for the new server, and a catch-up is asked for what the failed one stood for.
TEST_F(ManagerTest, AFailureOfTheServerThatWentClosesNothing) {
  int reopened = 0;
  manager_->set_reopen_listener([&reopened] { ++reopened; });
  sink_->hold_answers(io_, [](const DesktopNotification& n) { return n.id == "a"; });
  sink_->results = {failure("os_display_failed")};
  std::optional<bool> shown;
  asio::co_spawn(io_, manager_->deliver(sink_, note("a"), Clock::now()),
                 [&shown](std::exception_ptr, bool ok) { shown = ok; });
  io_.restart();
  for (int i = 0; i < 5000 && sink_->on_post_count == 0; ++i) io_.run_for(1ms);
  ASSERT_EQ(sink_->on_post_count, 1);
  ASSERT_FALSE(shown.has_value());
  manager_->server_changed(*sink_);
  sink_->release_answers();
  io_.restart();
  io_.run();
  EXPECT_EQ(shown, std::optional<bool>(false));
  EXPECT_FALSE(manager_->display_gate());
  EXPECT_TRUE(sink_->named("notification.display_unavailable").empty());
  EXPECT_EQ(reopened, 1);
  EXPECT_FALSE(manager_->is_seen_or_claimed("a"));
  // A display started after the change fails as any does.
  manager_->set_reopen_listener(nullptr);
  sink_->results = {failure("os_display_failed")};
  EXPECT_FALSE(deliver(note("b")));
  EXPECT_TRUE(manager_->display_gate());
}

TEST_F(ManagerTest, TheChimeFollowsThePolicyInOrder) {
  const struct {
    const char* name;
    bool catch_up, audible, owner, chimed_before;
    const char* decision;
    const char* reason;
  } cases[] = {
      {"catch-up item", true, true, false, false, "suppressed", "catch_up_baseline"},
      {"silent kind", false, false, false, false, "suppressed", "policy_silent"},
      {"silent kind while owner", false, false, true, false, "suppressed", "policy_silent"},
      {"sound owner", false, true, true, false, "suppressed", "server_owner"},
      {"chimed before", false, true, false, true, "rejected", "duplicate_event"},
      {"audible", false, true, false, false, "played", "playback_started"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = note("case-" + std::to_string(i++), c.audible);
    n.catch_up = c.catch_up;
    manager_->set_sound_ownership(c.owner);
    if (c.chimed_before) manager_->record_audio_seen(n.id);
    sink_->events.clear();
    const int chimes = sink_->chimes;
    await(manager_->play_audio_once(sink_, n));
    const auto audio = sink_->named("notification.audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].field("decision"), c.decision);
    EXPECT_EQ(audio[0].field("reason"), c.reason);
    EXPECT_EQ(sink_->chimes - chimes, std::string(c.decision) == "played" ? 1 : 0);
  }
}

TEST_F(ManagerTest, AChimeThatDidNotStartMayBeTriedAgainAtOnce) {
  sink_->chime = PlaybackReport{std::nullopt, PlaybackStatus::WorkerTimedOut, std::nullopt};
  await(manager_->play_audio_once(sink_, note("a")));
  EXPECT_FALSE(manager_->is_audio_seen("a"));
  EXPECT_EQ(sink_->named("notification.audio")[0].field("decision"), "failed");
  EXPECT_EQ(sink_->named("notification.audio")[0].field("status"), "WorkerTimedOut");
  sink_->chime = PlaybackReport{PlaybackRenderer::Platform, PlaybackStatus::Started, std::nullopt};
  await(manager_->play_audio_once(sink_, note("a")));
  EXPECT_EQ(sink_->chimes, 2);
  EXPECT_TRUE(manager_->is_audio_seen("a"));
}

TEST_F(ManagerTest, ARingingCallIsShownOncePerCallAndNeverChimes) {
  wire::CallRingingPayload call;
  call.call_id = "call-1";
  call.channel_id = "ch";
  call.mode = "video";
  EXPECT_TRUE(deliver(DesktopNotification::from_call_ringing(call)));
  EXPECT_FALSE(deliver(DesktopNotification::from_call_ringing(call)));
  EXPECT_EQ(sink_->chimes, 0);
  EXPECT_EQ(sink_->named("notification.audio")[0].field("reason"), "policy_silent");
}

TEST_F(ManagerTest, ALeaseChimeSharesTheChimedIdsWithPushedNotifications) {
  wire::SoundAssignment lease;
  lease.notification_id = "a";
  lease.lease_id = "lease-1";
  lease.lease_ms = 5000;
  lease.kind = "dm_received";
  EXPECT_TRUE(deliver(note("a")));  // chimed as a pushed notification
  EXPECT_EQ(await(manager_->assigned_audio(sink_, lease)), PlaybackStatus::Started);
  EXPECT_EQ(sink_->chimes, 1);
  auto audio = sink_->named("notification.audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1].field("decision"), "rejected");
  EXPECT_EQ(audio[1].field("source"), "assignment");

  lease.notification_id = "b";
  sink_->chime = PlaybackReport{std::nullopt, PlaybackStatus::OutputUnavailable, std::nullopt};
  EXPECT_EQ(await(manager_->assigned_audio(sink_, lease)), PlaybackStatus::OutputUnavailable);
  EXPECT_FALSE(manager_->is_audio_seen("b"));
  sink_->chime = PlaybackReport{PlaybackRenderer::InProcess, PlaybackStatus::Started, std::nullopt};
  EXPECT_EQ(await(manager_->assigned_audio(sink_, lease)), PlaybackStatus::Started);
  EXPECT_TRUE(manager_->is_audio_seen("b"));
  EXPECT_EQ(sink_->named("notification.audio").back().field("decision"), "played");
}

// ---- catch-up --------------------------------------------------------------------------------

TEST_F(ManagerTest, TheFirstCatchUpShowsWithoutAChimeAndALaterOneChimesByPolicy) {
  catch_up({listed("a"), listed("b"), listed("c")});
  EXPECT_EQ(sink_->displayed.size(), 3u);
  EXPECT_EQ(sink_->chimes, 0);
  for (const auto& e : sink_->named("notification.audio")) EXPECT_EQ(e.field("reason"), "catch_up_baseline");
  catch_up({listed("a"), listed("d"), listed("e", "channel_message")});
  EXPECT_EQ(sink_->displayed.size(), 5u);
  EXPECT_EQ(sink_->chimes, 1);  // "d" chimes, "e" is of a silent kind
  EXPECT_FALSE(sink_->displayed[3].catch_up);
}

TEST_F(ManagerTest, AnEmptyFirstCatchUpStillSetsTheBaseline) {
  catch_up({});
  EXPECT_TRUE(sink_->events.empty());
  catch_up({listed("a")});
  EXPECT_EQ(sink_->chimes, 1);
}

TEST_F(ManagerTest, NothingUnseenIsReportedAsSkipped) {
  manager_->record_seen("a");
  catch_up({listed("a")});
  const auto skipped = sink_->named("notification.catch_up_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("reason"), "no_unseen");
}

TEST_F(ManagerTest, FourUnseenItemsBecomeOneSummaryThatMarksThemAll) {
  catch_up({listed("a"), listed("b"), listed("c"), listed("d")}, false);
  ASSERT_EQ(sink_->displayed.size(), 1u);
  const auto& summary = sink_->displayed[0];
  EXPECT_EQ(summary.id, "notification.catch_up:a,b,c,d");
  EXPECT_EQ(summary.body, "You have 4 unread notifications in Brisel Work.");
  EXPECT_TRUE(summary.catch_up);
  EXPECT_EQ(sink_->chimes, 0);
  for (const auto* id : {"a", "b", "c", "d", "notification.catch_up:a,b,c,d"}) EXPECT_TRUE(manager_->is_seen(id)) << id;
  const auto shown = sink_->named("notification.catch_up_summary_displayed");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].field("count"), "4");
  EXPECT_EQ(shown[0].field("hasMore"), "false");
}

TEST_F(ManagerTest, TenItemsOfWhichSevenWereSeenAreShownOneByOne) {
  std::vector<DesktopNotification> items;
  for (int i = 0; i < 10; ++i) {
    items.push_back(listed("n-" + std::to_string(i)));
    if (i % 10 < 7) manager_->record_seen("n-" + std::to_string(i));
  }
  catch_up(std::move(items));
  ASSERT_EQ(sink_->displayed.size(), 3u);
  EXPECT_EQ(sink_->displayed[0].id, "n-7");
  EXPECT_EQ(sink_->displayed[2].id, "n-9");
}

TEST_F(ManagerTest, ASummaryHeldBackByTheGateMarksNothingAndComesBackTheSame) {
  const auto t0 = Clock::now();
  (void)manager_->block_display("os_display_failed", t0);
  catch_up({listed("a"), listed("b"), listed("c"), listed("d")}, true, t0 + 1s);
  EXPECT_TRUE(sink_->named("notification.catch_up_summary_displayed").empty());
  EXPECT_FALSE(manager_->is_seen("a"));
  manager_->reopen_display(*sink_, "reconnect");
  catch_up({listed("a"), listed("b"), listed("c"), listed("d")}, true, t0 + 2s);
  ASSERT_EQ(sink_->displayed.size(), 1u);
  EXPECT_EQ(sink_->displayed[0].id, "notification.catch_up:a,b,c,d");
  EXPECT_EQ(sink_->named("notification.catch_up_summary_displayed")[0].field("hasMore"), "true");
}

TEST_F(SlowDesktop, ASummaryTheDesktopTookLateMarksItsItemsWithIt) {
  sink_->hold_answers(io_, [](const DesktopNotification&) { return true; });
  asio::co_spawn(
      io_, manager_->deliver_catch_up(sink_, {listed("a"), listed("b"), listed("c"), listed("d")}, false, Clock::now()),
      [&](std::exception_ptr) { sink_->release_answers(); });
  io_.run();
  EXPECT_TRUE(sink_->named("notification.catch_up_summary_displayed").empty());
  for (const auto* id : {"a", "b", "c", "d", "notification.catch_up:a,b,c,d"}) EXPECT_TRUE(manager_->is_seen(id)) << id;
}

TEST(CatchUpSummary, CountsTheUnseenItemsAndChimesWhenOneWould) {
  std::vector<DesktopNotification> unseen;
  for (const auto* id : {"x", "y", "z", "w", "v"}) unseen.push_back(note(id, false));
  auto quiet = catch_up::summary(unseen, true, false);
  EXPECT_EQ(quiet.id, "notification.catch_up:x,y,z,w,v");
  EXPECT_EQ(quiet.title, "Unread notifications waiting");
  EXPECT_EQ(quiet.target_type, "notification_summary");
  EXPECT_EQ(quiet.body, "You have at least 5 unread notifications in Brisel Work.");
  EXPECT_EQ(quiet.route, "/messages/inbox");
  EXPECT_EQ(quiet.kind, "catch_up_summary");
  EXPECT_EQ(quiet.priority, "high");
  EXPECT_FALSE(quiet.audible);
  EXPECT_FALSE(quiet.catch_up);
  unseen[2].audible = true;
  EXPECT_TRUE(catch_up::summary(unseen, false, true).audible);
  EXPECT_TRUE(catch_up::summary(unseen, false, true).catch_up);
}

}  // namespace
}  // namespace brisel::notifications

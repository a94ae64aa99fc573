// The framework on the headless backend: managed state, the main-thread queue, tasks,
// windows, run events, setup and start-up links.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostics.hpp"
#include "platform/app.hpp"
#include "platform/headless/headless_backend.hpp"
#include "support/async.hpp"

namespace brisel::platform {
namespace {

using namespace std::chrono_literals;
using headless::HeadlessRunner;

// Runs the application object end to end without a display. Many tests configure an AppBuilder,
// hand it to a HeadlessRunner, wait for started(), and then act through the handle or the backend
// from the test's own thread. Work for the main thread is posted, and sync() or a promise marks
// the point after which its effects may be read. Shutdown tests call exit() and then join(), which
// returns the exit code, and look only afterwards at what was released. The data folder tests need
// no loop: they build an application or call the folder functions directly.
struct Counter {
  int value = 0;
};

// Tests that start from this builder share one data folder under the temporary directory, so none
// of them may count on finding it empty.
AppBuilder quiet_builder() {
  AppBuilder builder;
  builder.data_dir(std::filesystem::temp_directory_path() / "brisel-platform-test");
  return builder;
}

// Polls every 2 ms on the calling thread, for effects that offer nothing to wait on. The condition
// is tried before the clock is read, so one that already holds returns true without a sleep, even
// with a limit of zero.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(AppHandle, ManagedStateIsFoundByTypeAndTheFirstInstanceStays) {
  auto builder = quiet_builder();
  std::shared_ptr<Counter> seen_in_setup;
  // Only EXPECT macros fit in this hook: a failing ASSERT returns void, which would not compile in
  // a lambda that returns std::expected.
  builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    EXPECT_EQ(app.state<Counter>(), nullptr);
    EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{7})));
    // A second instance of a type is refused, not swapped in, so the value read from the other
    // thread below is 7 and not 8.
    EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{8})));
    EXPECT_FALSE(app.manage(std::shared_ptr<DesktopDiagnostics>()));
    seen_in_setup = app.state<Counter>();
    return {};
  });
  HeadlessRunner runner(std::move(builder));
  ASSERT_TRUE(runner.started());
  // Setup must have finished by the time started() returns true, because the hook writes
  // seen_in_setup and this thread reads it without a lock.
  ASSERT_NE(seen_in_setup, nullptr);

  // Other threads see the same instance.
  auto from_thread = std::async(std::launch::async, [app = runner.app()] { return app.state<Counter>(); }).get();
  EXPECT_EQ(from_thread, seen_in_setup);
  EXPECT_EQ(from_thread->value, 7);
  EXPECT_EQ(runner.app().state<DesktopDiagnostics>(), nullptr);
  // Drops the test's extra reference. Otherwise the count at the end would be 2 even after the
  // application had let go of its own.
  from_thread.reset();

  // After the loop ends every service is released and lookups find nothing.
  runner.app().exit(0);
  EXPECT_EQ(runner.join(), 0);
  EXPECT_EQ(runner.app().state<Counter>(), nullptr);
  EXPECT_EQ(seen_in_setup.use_count(), 1);
}

// Lookups on a default-constructed handle give null, calls with a result report failure, and the
// void calls return quietly. The posted lambda fails the test if it runs, so post_main has to drop
// it and not run it in place.
TEST(AppHandle, AnEmptyHandleDoesNothing) {
  AppHandle none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.state<Counter>(), nullptr);
  EXPECT_FALSE(none.manage(std::make_shared<Counter>()));
  EXPECT_EQ(none.window("main"), nullptr);
  EXPECT_FALSE(none.build_window(WindowSpec{}).has_value());
  EXPECT_FALSE(none.open_external("https://example.com").has_value());
  EXPECT_EQ(none.blocking_pool(), nullptr);
  none.post_main([] { ADD_FAILURE() << "ran without an application"; });
  none.exit(0);
}

TEST(AppHandle, MainQueueRunsInPostingOrderOnTheMainThread) {
  HeadlessRunner runner(quiet_builder());
  ASSERT_TRUE(runner.started());
  auto app = runner.app();
  EXPECT_FALSE(app.on_main_thread());

  std::vector<int> order;  // touched on the main thread only
  // Atomic because a callback that landed on a wrong thread would raise it from there.
  std::atomic<int> off_main{0};
  std::vector<std::thread> producers;
  // Each producer's own posts must keep their order; the queue is one FIFO.
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i)
        app.post_main([&, p, i] {
          if (!app.on_main_thread()) ++off_main;
          // Packs producer and sequence number into one int: post 37 of producer 2 is 2037, and
          // 2037 / 1000 and 2037 % 1000 take it apart again. This holds for at most 1000 posts per
          // producer.
          order.push_back(p * 1000 + i);
        });
    });
  }
  // The producers are joined before sync(), so that all 600 posts are already queued when it
  // starts to wait for the main thread.
  for (auto& t : producers) t.join();
  runner.backend().sync();
  ASSERT_EQ(order.size(), 600u);
  EXPECT_EQ(off_main.load(), 0);
  // Producers interleave freely, so only the order within each is checked. Starting at -1 lets
  // sequence number 0 pass the strict comparison. With 600 entries in total, strictly rising
  // numbers from 0 to 199 also show that no post was lost or run twice.
  for (int p = 0; p < 3; ++p) {
    int last = -1;
    for (int v : order)
      if (v / 1000 == p) {
        EXPECT_GT(v % 1000, last);
        last = v % 1000;
      }
  }
}

TEST(AppHandle, TaskExceptionsAreRecordedAndTheRuntimeGoesOn) {
  auto builder = quiet_builder();
  auto log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  builder.setup([log](const AppHandle& app) -> std::expected<void, std::string> {
    // Managing the log is what lets the runtime find it when a task fails; the test keeps its own
    // pointer to read the events.
    app.manage(log);
    return {};
  });
  HeadlessRunner runner(std::move(builder));
  ASSERT_TRUE(runner.started());
  auto app = runner.app();

  app.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // test itself, while the argument for spawn was being computed, and not inside the task.
    co_return;
  }(), "exploding");

  std::promise<int> result;
  auto pool = app.blocking_pool();
  ASSERT_NE(pool, nullptr);
  // The task gets what it needs as parameters, not captures. The lambda object is a temporary that
  // is gone after this statement, while parameters are kept in the coroutine frame until the task
  // ends.
  app.spawn([](std::shared_ptr<asio::thread_pool> blocking, std::promise<int>* out) -> asio::awaitable<void> {
    // The short wait makes the task suspend and be resumed, so the 42 shows that both the
    // runtime's timers and the blocking pool still work beside a task that threw.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    const int value = co_await support::run_blocking(*blocking, [] { return 42; });
    out->set_value(value);
  }(pool, &result));

  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);
  // The second task's result does not prove that the first one's failure has been recorded yet, so
  // the log is polled.
  ASSERT_TRUE(eventually([&] { return !log->events().empty(); }));
  const auto events = log->events();
  EXPECT_EQ(events.front().event, "runtime.task_failed");
  ASSERT_NE(events.front().fields.find("task"), nullptr);
  EXPECT_EQ(*events.front().fields.find("task"), "exploding");
}

TEST(AppHandle, UnfinishedTasksAreReleasedWhenTheApplicationEnds) {
  HeadlessRunner runner(quiet_builder());
  ASSERT_TRUE(runner.started());
  auto held = std::make_shared<Counter>();
  runner.app().spawn([](std::shared_ptr<Counter> keep) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    keep->value = 1;
  }(held));
  // Two owners are the test and the coroutine's parameter; temporary copies made on the way have
  // to be gone first.
  ASSERT_TRUE(eventually([&] { return held.use_count() == 2; }));
  runner.app().exit(3);
  EXPECT_EQ(runner.join(), 3);
  // Back to one owner: the coroutine frame was destroyed although its timer had an hour to go. The
  // untouched value of 0 shows that the body was not resumed past the wait.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->value, 0);
}

// A service that owns I/O objects of the runtime, as the realtime client and the timers do.
struct TimerService {
  // Leaves a wait of one hour pending, so the timer still has an operation registered when the
  // service is destroyed. A steady_timer's destructor cancels it through the execution context,
  // which must therefore still exist at that moment.
  explicit TimerService(const asio::any_io_executor& executor) : timer(executor) {
    timer.expires_after(std::chrono::hours(1));
    timer.async_wait([](boost::system::error_code) {});
  }
  asio::steady_timer timer;
};

TEST(AppHandle, ServicesOwningRuntimeObjectsAreReleasedBeforeTheRuntimeGoes) {
  auto builder = quiet_builder();
  // A weak pointer watches without owning; a shared one would itself keep the service alive past
  // the loop.
  std::weak_ptr<TimerService> watched;
  builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    auto service = std::make_shared<TimerService>(app.executor());
    watched = service;
    app.manage(service);
    // A task that holds the service too, still waiting when the application ends.
    app.spawn([](std::shared_ptr<TimerService> held) -> asio::awaitable<void> {
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await wait.async_wait(asio::use_awaitable);
      held.reset();
    }(service));
    return {};
  });
  HeadlessRunner runner(std::move(builder));
  ASSERT_TRUE(runner.started());
  runner.app().exit(0);
  EXPECT_EQ(runner.join(), 0);
  // Holds only if both owners that outlast the setup hook, the managed state and the waiting
  // task's frame, have let go by the time join() returns.
  EXPECT_TRUE(watched.expired());
}

TEST(Windows, BuiltOnTheMainThreadAndFoundByLabel) {
  HeadlessRunner runner(quiet_builder());
  ASSERT_TRUE(runner.started());
  auto app = runner.app();

  WindowSpec spec;
  spec.label = "main";
  spec.url = "http://127.0.0.1:47811/";
  // The refused attempt must not take the label either, because the same spec is built
  // successfully just below.
  EXPECT_FALSE(app.build_window(spec).has_value()) << "built off the main thread";

  // The callback works on locals by reference, so the test has to wait on the future before it
  // leaves this scope. The promise also carries both results back to this thread.
  std::promise<std::pair<bool, bool>> built;
  app.post_main([&] {
    const bool first = app.build_window(spec).has_value();
    const bool second = app.build_window(spec).has_value();
    built.set_value({first, second});
  });
  const auto [first, second] = built.get_future().get();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second) << "a label names one window";
  ASSERT_NE(app.window("main"), nullptr);
  EXPECT_EQ(app.window("Main"), nullptr);
  EXPECT_EQ(app.window("main")->url(), "http://127.0.0.1:47811/");
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});

  app.window("main")->close();
  // The close is carried out on the main thread, so the lookup has to wait for it.
  runner.backend().sync();
  EXPECT_EQ(app.window("main"), nullptr);
}

TEST(Windows, OperationsAreCarriedOutInCallOrder) {
  HeadlessRunner runner(quiet_builder());
  ASSERT_TRUE(runner.started());
  auto app = runner.app();
  app.post_main([app] {
    WindowSpec spec;
    spec.label = "incoming-call";
    spec.html = "<p>call</p>";
    (void)app.build_window(spec);
  });
  runner.backend().sync();
  auto w = app.window("incoming-call");
  ASSERT_NE(w, nullptr);
  // A window given html and no url reports about:blank as its address.
  EXPECT_EQ(w->url(), "about:blank");
  // Unlike build_window, these calls may come from any thread; they are carried out later on the
  // main thread, which is why sync() comes before the checks.
  w->center();
  w->show();
  w->set_urgent(true);
  w->evaluate_script("1 + 1");
  w->hide();
  runner.backend().sync();
  auto recorded = runner.backend().window("incoming-call");
  EXPECT_EQ(recorded->operations(),
            (std::vector<std::string>{"center", "show", "urgent:on", "eval", "hide"}));
  EXPECT_EQ(recorded->scripts(), std::vector<std::string>{"1 + 1"});
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(recorded->html(), "<p>call</p>");
}

TEST(RunEvents, CloseCanBePreventedAndExitReachesTheHandlerFirst) {
  std::vector<std::string> seen;  // main thread only until the loop has ended
  auto builder = quiet_builder();
  builder.setup([](const AppHandle& app) -> std::expected<void, std::string> {
    for (const char* label : {"main", "other"}) {
      WindowSpec spec;
      spec.label = label;
      spec.url = "http://127.0.0.1:47811/";
      if (!app.build_window(spec)) return std::unexpected(std::string("no window"));
    }
    return {};
  });
  // Turns each event it knows into a short string, so that one comparison at the end checks kind,
  // content and order together.
  HeadlessRunner runner(std::move(builder), [&](const AppHandle&, const RunEvent& event, RunEventControl& control) {
    if (auto* close = std::get_if<CloseRequested>(&event)) {
      seen.push_back("close:" + close->label);
      if (close->label == "main") control.prevent_default();
    } else if (auto* exit = std::get_if<ExitRequested>(&event)) {
      seen.push_back("exit:" + std::to_string(exit->code));
    } else if (auto* focus = std::get_if<FocusChanged>(&event)) {
      seen.push_back("focus:" + focus->label + (focus->focused ? ":on" : ":off"));
    } else if (std::holds_alternative<Resumed>(event)) {
      seen.push_back("resumed");
    }
  });
  ASSERT_TRUE(runner.started());
  auto app = runner.app();
  auto& backend = runner.backend();

  // The result tells whether the handler prevented the default action: true for "main", whose
  // window stays, and false for "other", whose window is gone afterwards.
  EXPECT_TRUE(backend.run_event(CloseRequested{"main"}));
  EXPECT_NE(app.window("main"), nullptr);
  EXPECT_FALSE(backend.run_event(CloseRequested{"other"}));
  EXPECT_EQ(app.window("other"), nullptr);
  backend.run_event(FocusChanged{"main", true});
  backend.run_event(Resumed{});

  app.exit(5);
  app.exit(6);  // a second request while exiting changes nothing
  EXPECT_EQ(runner.join(), 5);
  // There is one exit entry, with code 5: the second request neither reaches the handler again nor
  // replaces the status.
  EXPECT_EQ(seen, (std::vector<std::string>{"close:main", "close:other", "focus:main:on", "resumed", "exit:5"}));
}

// Here the request comes in as an event from the backend and not through exit(). Code 7 must still
// reach the handler once and become the result of the loop.
TEST(RunEvents, AnExitTheSystemAsksForEndsTheLoopAfterTheHandler) {
  std::vector<int> exits;
  HeadlessRunner runner(quiet_builder(), [&](const AppHandle&, const RunEvent& event, RunEventControl&) {
    if (auto* exit = std::get_if<ExitRequested>(&event)) exits.push_back(exit->code);
  });
  ASSERT_TRUE(runner.started());
  runner.backend().run_event(ExitRequested{7});
  EXPECT_EQ(runner.join(), 7);
  EXPECT_EQ(exits, std::vector<int>{7});
}

TEST(RunEvents, RestartEndsTheLoopAndAsksForANewStart) {
  auto builder = quiet_builder();
  // Built by hand and not through HeadlessRunner, because the test needs the application object
  // itself to ask for restart_requested() after the loop has ended.
  auto backend = std::make_shared<headless::HeadlessBackend>();
  auto built = builder.build(backend);
  ASSERT_TRUE(built);
  std::vector<int> exits;
  // run() blocks until the loop ends, so it gets its own thread. That thread also writes exits,
  // which may be read here only after the join.
  std::thread loop([&] {
    const int status = built->run(
        [&](const AppHandle&, const RunEvent& event, RunEventControl&) {
          if (auto* exit = std::get_if<ExitRequested>(&event)) exits.push_back(exit->code);
        },
        {"brisel-work-desktop"});
    EXPECT_EQ(status, 0);
  });
  ASSERT_TRUE(backend->wait_ready());
  EXPECT_FALSE(built->restart_requested());
  built->handle().restart();
  loop.join();
  // The handler sees code 0 and run() returns 0, just as for exit(0), so this flag is what tells a
  // restart from a plain exit.
  EXPECT_TRUE(built->restart_requested());
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(Setup, PluginsRunInOrderBeforeTheSetupHookAndAFailureEndsTheLoop) {
  std::vector<std::string> order;
  auto builder = quiet_builder();
  builder.single_instance([](const AppHandle&, std::vector<std::string>, std::string) {})
      .plugin({"desktop-auth-callback", {"/* first */"}, {}})
      .plugin({"second", {"/* second */"}, [&](const AppHandle&) -> std::expected<void, std::string> {
                 order.push_back("plugin");
                 return {};
               }})
      .deep_link_receiver({"brisel-work"})
      .setup([&](const AppHandle&) -> std::expected<void, std::string> {
        order.push_back("setup");
        return std::unexpected(std::string("no keychain"));
      });
  // Names follow the order of the builder calls, and the single-instance and deep-link receivers
  // take their places in the list like any plugin.
  EXPECT_EQ(builder.plugin_names(),
            (std::vector<std::string>{"single-instance", "desktop-auth-callback", "second", "deep-link"}));
  HeadlessRunner runner(std::move(builder));
  // A failing setup hook still counts as a start; the failure shows in the exit status of 1 and in
  // setup_error().
  ASSERT_TRUE(runner.started());
  EXPECT_EQ(runner.join(), 1);
  // "plugin" appears once because the first plugin has an empty hook, which is skipped, although
  // its script is still collected.
  EXPECT_EQ(order, (std::vector<std::string>{"plugin", "setup"}));
  EXPECT_EQ(runner.backend().setup_error(), "no keychain");
  EXPECT_EQ(runner.backend().init_scripts(), (std::vector<std::string>{"/* first */", "/* second */"}));
}

TEST(DeepLinks, StartLinksReachSubscribersAfterSetupWithTheSchemeInLowerCase) {
  std::promise<std::vector<std::string>> delivered;
  auto builder = quiet_builder();
  builder.deep_link_receiver({"brisel-work"}).setup([&](const AppHandle& app) -> std::expected<void, std::string> {
    // Subscribing inside setup is early enough for the start links. They must arrive in a single
    // call, since a second set_value on the promise would throw.
    app.on_deep_links([&](const AppHandle&, std::vector<std::string> urls) { delivered.set_value(std::move(urls)); });
    return {};
  });
  HeadlessRunner runner(std::move(builder), {},
                        {"brisel-work://auth/callback?x=1", "--flag", "BRISEL-WORK://auth/callback?grant=G&state=S",
                         "https://example.com/", "brisel-work://other",
                         "brisel-work://auth/callback?grant=a%2fb[1]&state={s}|^`"});
  ASSERT_TRUE(runner.started());
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  // The first argument is the program path and never a link.
  EXPECT_EQ(future.get(),
            (std::vector<std::string>{"brisel-work://auth/callback?grant=G&state=S", "brisel-work://other",
                                      "brisel-work://auth/callback?grant=a%2fb[1]&state={s}|^`"}));
}

// Both folders, whether this start creates them or finds them opened up (as a folder that
// something else made with 0755, or an older version left).
TEST(DataDir, DataAndStateFoldersArePrivateToTheUserAtEveryStart) {
  // The process id keeps test runs that go on at the same time out of each other's folders.
  const auto root = std::filesystem::temp_directory_path() / ("brisel-data-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  for (const bool existed : {false, true}) {
    const auto data = root / "data" / "app";
    const auto state = root / "state" / "app";
    if (existed) {
      for (const auto& dir : {data, state}) {
        std::filesystem::create_directories(dir);
        // Set explicitly because the mode of a newly created folder depends on the umask, and this
        // pass needs 0755 for certain.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);
      }
    }
    AppBuilder builder;
    builder.data_dir(data).state_dir(state);
    auto built = builder.build(std::make_shared<headless::HeadlessBackend>());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->handle().data_dir(), data);
    EXPECT_EQ(built->handle().state_dir(), state);
    // The mode must be exactly 0700. Masking with perms::all keeps the set-id and sticky bits in
    // the comparison as well.
    for (const auto& dir : {data, state})
      EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all)
          << dir << (existed ? " found" : " created");
    std::filesystem::remove_all(root);
  }
}

TEST(DataDir, DataAndStateFollowTheirXdgVariables) {
  struct Case {
    const char* variable;
    std::optional<std::filesystem::path> (*folder)();
    const char* under_home;
  };
  for (const auto& c : {Case{"XDG_DATA_HOME", default_data_dir, ".local/share"},
                        Case{"XDG_STATE_HOME", default_state_dir, ".local/state"}}) {
    const char* old = std::getenv(c.variable);
    // Copied before the first setenv, which may invalidate the pointer from getenv. Later, old is
    // only tested for null, to tell a variable that was unset from one that was set but empty.
    const std::string saved = old ? old : "";
    ::setenv(c.variable, "/tmp/brisel-xdg", 1);
    EXPECT_EQ(c.folder(), std::filesystem::path("/tmp/brisel-xdg/com.brisellabs.work")) << c.variable;
    ::setenv(c.variable, "relative/ignored", 1);
    // A relative value counts as unset, so the folder falls back to the home directory:
    // HOME=/home/u gives /home/u/.local/share/com.brisellabs.work for data. Without an absolute
    // HOME there is no such path to compare with.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
      EXPECT_EQ(c.folder(), std::filesystem::path(home) / c.under_home / "com.brisellabs.work") << c.variable;
    }
    if (old) {
      ::setenv(c.variable, saved.c_str(), 1);
    } else {
      ::unsetenv(c.variable);
    }
  }
}

}  // namespace
}  // namespace brisel::platform

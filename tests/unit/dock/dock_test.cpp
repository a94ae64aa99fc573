// The launcher badge and the attention request on the headless backend: what the desktop is
// asked for and what is recorded.
#include "dock/dock.hpp"

#include <gtest/gtest.h>

#include "core/diagnostics.hpp"
#include "platform/headless/headless_backend.hpp"
#include "support/polling.hpp"

namespace brisel::dock {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessRunner;
using Clock = std::chrono::steady_clock;

// A headless application with a log in memory and a clock the test moves by hand. The setup and
// the clock capture this object by pointer, so it must stay where it was built. The log and the
// time are declared before the runner and so outlive it.
struct Fixture {
  std::shared_ptr<DesktopDiagnostics> log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  Clock::time_point now = Clock::time_point{} + 1h;
  std::unique_ptr<HeadlessRunner> runner;

  // The two switches leave out the main window or the attention state, to reach the paths where
  // either is missing.
  explicit Fixture(bool with_main = true, bool with_state = true) {
    platform::AppBuilder builder;
    builder.data_dir(std::filesystem::temp_directory_path() / "brisel-dock-test")
        .setup([this, with_main, with_state](const platform::AppHandle& app) -> std::expected<void, std::string> {
          app.manage(log);
          // The state reads the fixture's time on each call, so setting f.now passes the cooldown
          // without sleeping.
          if (with_state) app.manage(std::make_shared<DockAttentionState>([this] { return now; }));
          if (!with_main) return {};
          platform::WindowSpec spec;
          spec.label = "main";
          spec.url = "http://127.0.0.1:9/";
          // A window that cannot be built fails the setup, which is why tests check started()
          // before anything else.
          if (!app.build_window(spec)) return std::unexpected(std::string("no window"));
          return {};
        });
    runner = std::make_unique<HeadlessRunner>(std::move(builder));
  }
  platform::AppHandle app() const { return runner->app(); }
  platform::headless::HeadlessBackend& backend() const { return runner->backend(); }
  std::vector<std::string> events() const { return test::event_lines(*log); }
  // Gives empty text when nothing was recorded, so a comparison fails cleanly instead of reading
  // past an empty list.
  std::string last_event() const {
    auto all = events();
    return all.empty() ? std::string() : all.back();
  }
};

// Zero takes the badge away, and counts above the largest signed 32-bit value are shown as that
// value. The record keeps the real count: 4'000'000'000 is shown as 2'147'483'647 but logged in
// full.
TEST(DockBadge, CountsShownAndRecorded) {
  struct Case {
    std::uint32_t count;
    std::optional<std::int64_t> shown;
    std::string event;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, "dock.badge_updated count=0"},
      {1, 1, "dock.badge_updated count=1"},
      {99, 99, "dock.badge_updated count=99"},
      {2'147'483'647U, 2'147'483'647, "dock.badge_updated count=2147483647"},
      {2'147'483'648U, 2'147'483'647, "dock.badge_updated count=2147483648"},
      {4'000'000'000U, 2'147'483'647, "dock.badge_updated count=4000000000"},
      {4'294'967'295U, 2'147'483'647, "dock.badge_updated count=4294967295"},
  };
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  for (const auto& c : cases) {
    EXPECT_EQ(badge_shown(c.count), c.shown) << c.count;
    set_badge_count(f.app(), c.count);
    EXPECT_EQ(f.backend().badge(), c.shown) << c.count;
    EXPECT_EQ(f.last_event(), c.event);
  }
  // Each call reaches the desktop, including the zero that clears the badge, so requests and cases
  // match in number.
  EXPECT_EQ(f.backend().badge_requests().size(), cases.size());
}

// The two failures are told apart by their fields: a missing window records a reason and never
// reaches the backend, while a refused request records the count.
TEST(DockBadge, FailuresAreRecorded) {
  Fixture without_main(false);
  ASSERT_TRUE(without_main.runner->started());
  set_badge_count(without_main.app(), 3);
  EXPECT_EQ(without_main.last_event(), "dock.badge_failed reason=window_unavailable");
  EXPECT_TRUE(without_main.backend().badge_requests().empty());

  Fixture refused;
  ASSERT_TRUE(refused.runner->started());
  refused.backend().fail_badge(true);
  set_badge_count(refused.app(), 3);
  EXPECT_EQ(refused.last_event(), "dock.badge_failed count=3");
}

// The cooldown runs from the last granted request, and skipped ones do not extend it: the skips at
// 10 s and 29 s leave 30 s free, and the grant at 30 s blocks 59 s but not 60 s.
TEST(DockAttention, OneRequestPerThirtySeconds) {
  Fixture f;
  ASSERT_TRUE(f.runner->started());
  auto main = f.backend().window("main");
  f.backend().minimize("main");  // the user is elsewhere
  // Steps are offsets from this point, not from the step before.
  const auto start = f.now;
  struct Step {
    std::chrono::seconds at;
    std::string event;
  };
  const std::vector<Step> steps = {
      {0s, "dock.attention_requested"},
      {10s, "dock.attention_skipped reason=cooldown"},
      {29s, "dock.attention_skipped reason=cooldown"},
      {30s, "dock.attention_requested"},
      {59s, "dock.attention_skipped reason=cooldown"},
      {60s, "dock.attention_requested"},
  };
  for (const auto& step : steps) {
    f.now = start + step.at;
    request_attention_for_important_message(f.app());
    EXPECT_EQ(f.last_event(), step.event) << step.at.count();
  }
  f.backend().sync();
  EXPECT_TRUE(main->urgent());
  std::size_t requests = 0;
  for (const auto& op : main->operations()) requests += op == "urgent:on" ? 1 : 0;
  // Grants at 0, 30 and 60 seconds; a skipped request must not touch the window at all.
  EXPECT_EQ(requests, 3u);
}

// The cooldown is taken before the window is looked up, so a request that fails still uses it up
// and the one 5 seconds later is skipped.
TEST(DockAttention, WithoutTheMainWindowTheCooldownStartsAllTheSame) {
  Fixture f(false);
  ASSERT_TRUE(f.runner->started());
  request_attention_for_important_message(f.app());
  EXPECT_EQ(f.last_event(), "dock.attention_failed reason=window_unavailable");
  f.now += 5s;
  request_attention_for_important_message(f.app());
  EXPECT_EQ(f.last_event(), "dock.attention_skipped reason=cooldown");
}

// Without the state there is no cooldown to consult, so the request is dropped and recorded
// instead of being let through unlimited.
TEST(DockAttention, WithoutItsStateNothingIsAsked) {
  Fixture f(true, false);
  ASSERT_TRUE(f.runner->started());
  request_attention_for_important_message(f.app());
  EXPECT_EQ(f.last_event(), "dock.attention_skipped reason=state_unavailable");
  f.backend().sync();
  EXPECT_FALSE(f.backend().window("main")->urgent());
}

TEST(DockAttention, TwoMessagesArrivingTogetherAskOnce) {
  // No clock is passed, so this state uses its default one. The eight threads finish far inside
  // the cooldown, and exactly one may be granted: checking the time and marking the request have
  // to be one step, or two threads could both pass.
  DockAttentionState state;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { granted += state.should_request() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace
}  // namespace brisel::dock

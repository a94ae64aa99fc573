// The main window's own page for a load that failed for the network, and the attempts that
// follow it: back-off, focus and wake, the end once a document of the network arrives.
#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "config/app_config.hpp"
#include "core/diagnostics.hpp"
#include "platform/headless/headless_backend.hpp"
#include "shell/run_events.hpp"
#include "support/polling.hpp"

namespace brisel::shell {
namespace {

using namespace std::chrono_literals;
using platform::LoadFailure;
using platform::PageLoadPhase;

// The delay is the first one doubled for each further failure, then capped: with 2 s and 60 s,
// five failures give 2 * 16 = 32 s, and the sixth would give 64 s and is cut to 60 s.
TEST(PageRecovery, RetryDelayDoublesUpToTheLongest) {
  struct Case {
    PageRecoveryOptions options;
    unsigned failures;
    std::chrono::milliseconds delay;
  };
  // Default-constructed, so these rows also pin the default delays; changing the defaults in the
  // options breaks them on purpose.
  const PageRecoveryOptions product;
  const std::vector<Case> cases = {
      {product, 1, 2s},
      {product, 2, 4s},
      {product, 3, 8s},
      {product, 5, 32s},
      {product, 6, 60s},
      {product, 1000, 60s},
      {product, std::numeric_limits<unsigned>::max(), 60s},
      {{10s, 5s}, 3, 10s},   // a longest below the first delay never shortens it
      {{0ms, 0ms}, 4, 1ms},  // never zero: that would be a busy loop
  };
  // The rows with 1000 and the largest unsigned value guard the arithmetic: doubling that often
  // without a cap would overflow long before the end. In the last two rows the longest delay is
  // raised to the first one (10 s, not 5 s), and a result of zero becomes 1 ms.
  for (const auto& c : cases) {
    EXPECT_EQ(page_recovery::retry_delay(c.failures, c.options), c.delay)
        << c.failures << " failures, first " << c.options.first_retry.count();
  }
}

TEST(PageRecovery, FocusAndWakeWaitTheFirstDelayAfterTheLastAttempt) {
  const PageRecoveryOptions options{2s, 60s};
  // A fixed point in time is enough, since the function gets both the last attempt and the present
  // as arguments and no real waiting is needed.
  const auto last = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(page_recovery::may_retry_on_wake(last, last, options));
  // The limit is inclusive: one millisecond short of the first delay is refused, exactly 2 s is
  // accepted. The longest delay has no influence here.
  EXPECT_FALSE(page_recovery::may_retry_on_wake(last, last + 1999ms, options));
  EXPECT_TRUE(page_recovery::may_retry_on_wake(last, last + 2s, options));
  EXPECT_TRUE(page_recovery::may_retry_on_wake(std::nullopt, last, options)) << "no attempt yet";
}

TEST(PageRecovery, ThePageSaysWhatFailedInWordsAndCannotBeBrokenOutOfByTheAddress) {
  struct Case {
    LoadFailure failure;
    const char* sentence;
  };
  const std::vector<Case> cases = {
      {LoadFailure::ConnectionRefused, "The service at 127.0.0.1:27821 refused the connection. It may not be running."},
      {LoadFailure::HostNotFound, "The address 127.0.0.1:27821 could not be found. Check the network connection."},
      {LoadFailure::TimedOut, "The service at 127.0.0.1:27821 did not answer in time."},
      {LoadFailure::Network, "The connection to 127.0.0.1:27821 failed. Check the network connection."},
  };
  // The sentence names host and port without scheme or path, so the "/x" of the address must not
  // appear.
  for (const auto& c : cases)
    EXPECT_EQ(page_recovery::failure_sentence(c.failure, "http://127.0.0.1:27821/x"), c.sentence);

  // Written into the page unchanged, this address would close the script element it stands in and
  // start another one; the quotes would likewise end a string literal early.
  const std::string hostile = "http://127.0.0.1:27821/a?q=</script><script>alert(1)</script>\"'&x=<b>";
  const auto page = page_recovery::failure_page(LoadFailure::ConnectionRefused, hostile, "http://127.0.0.1:27821/");
  // The base address comes from the third argument, not from the address that failed.
  EXPECT_NE(page.find("<base href=\"http://127.0.0.1:27821/\">"), std::string::npos);
  EXPECT_NE(page.find("<button id=\"retry\">Try again</button>"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(\u003c/script>\u003cscript>alert(1)\u003c/script>\"'&x=\u003cb>)"), std::string::npos) << page;
}

// The recovery on the headless backend with a "main" window at the web origin.
struct Harness {
  std::shared_ptr<DesktopDiagnostics> log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  std::shared_ptr<MainPageRecovery> recovery;
  std::string web = AppConfig::resolve().web_app_url;
  // Declared last and therefore destroyed first, while the log, the recovery and the web address
  // that the setup uses still exist.
  std::unique_ptr<platform::headless::HeadlessRunner> runner;

  // The short default delays let a test see a timer attempt within milliseconds. Tests on focus
  // and wake pass long ones instead, so that no timer gets in between.
  explicit Harness(PageRecoveryOptions options = {40ms, 80ms}) : recovery(std::make_shared<MainPageRecovery>(options)) {
    platform::AppBuilder builder;
    builder.data_dir(std::filesystem::temp_directory_path() / "brisel-page-recovery-test")
        .setup([this](const platform::AppHandle& app) -> std::expected<void, std::string> {
          app.manage(log);
          app.manage(recovery);
          // The second window is there to show that its failures and focus changes leave the
          // recovery untouched.
          for (const char* label : {"main", "incoming-call"}) {
            platform::WindowSpec spec;
            spec.label = label;
            spec.url = web + "/";
            if (!app.build_window(spec)) return std::unexpected(std::string("window"));
          }
          return {};
        })
        .on_page_load([](const platform::AppHandle& app, const platform::PageLoad& load) {
          if (auto r = app.state<MainPageRecovery>()) r->on_page_load(app, load);
        });
    runner = std::make_unique<platform::headless::HeadlessRunner>(std::move(builder), handle_run_event);
  }
  platform::headless::HeadlessBackend& backend() const { return runner->backend(); }
  std::shared_ptr<platform::headless::HeadlessWindow> main() const {
    backend().sync();
    return backend().window("main");
  }
  // Compares the whole line, so the name, the fields and their order must all match; a partial
  // line is not found.
  bool has_event(const std::string& line) const {
    const auto lines = test::event_lines(*log);
    return std::ranges::find(lines, line) != lines.end();
  }
};

TEST(PageRecovery, AFailedLoadShowsTheOwnPageAndIsTriedAgainUntilTheServiceAnswers) {
  Harness h;
  ASSERT_TRUE(h.runner->started());
  // Path and query differ from the window's start address, so the checks below can tell a repeat
  // of the failed address from a return to the start page.
  const std::string target = h.web + "/desktop/authorize?state=s";
  h.backend().page_load("main", PageLoadPhase::Failed, target, LoadFailure::ConnectionRefused);
  ASSERT_TRUE(h.main()->html());
  EXPECT_NE(h.main()->html()->find("refused the connection"), std::string::npos);
  // The window reports about:blank while the own page is shown, so the address to try again can't
  // be read from the window and has to be kept by the recovery.
  EXPECT_EQ(h.main()->url(), "about:blank");
  EXPECT_TRUE(h.has_event("webview.load_failed attempt=1 reason=connection_refused"));
  EXPECT_EQ(h.recovery->failed_url(), target);

  // The timer loads the same address again; its failure waits longer before the next.
  ASSERT_TRUE(test::eventually([&] { return !h.main()->loaded_urls().empty(); }));
  EXPECT_EQ(h.main()->loaded_urls().front(), target);
  EXPECT_TRUE(h.has_event("webview.load_retry trigger=timer"));
  // The retry itself doesn't reset the count: this failure is number two, and with 40 ms and 80 ms
  // the next wait is 80 ms.
  h.backend().page_load("main", PageLoadPhase::Failed, target, LoadFailure::ConnectionRefused);
  EXPECT_TRUE(h.has_event("webview.load_failed attempt=2 reason=connection_refused"));
  // The written page's own load does not count as the service answering.
  h.backend().page_load("main", PageLoadPhase::Started, "about:blank");
  h.backend().page_load("main", PageLoadPhase::Finished, "about:blank");
  EXPECT_EQ(h.recovery->failed_url(), target);

  // A Started phase from the web origin is enough to end the recovery, without waiting for
  // Finished, and the address may differ from the one that failed.
  h.backend().page_load("main", PageLoadPhase::Started, h.web + "/login?next=%2F");
  EXPECT_TRUE(h.has_event("webview.load_recovered attempt=2"));
  EXPECT_FALSE(h.recovery->failed_url());
  const auto loads = h.main()->loaded_urls().size();
  // 300 ms is more than three times the longest delay of 80 ms, so a timer left running would show
  // up as a further load.
  EXPECT_TRUE(test::never_within([&] { return h.main()->loaded_urls().size() != loads; }, 300ms))
      << "no attempt once recovered";
}

TEST(PageRecovery, FocusAndWakeTryAgainAtOnceButNotInABurst) {
  // No timer fires within the test: every attempt here comes from focus or wake.
  Harness h({std::chrono::minutes(10), std::chrono::minutes(10)});
  ASSERT_TRUE(h.runner->started());
  const std::string target = h.web + "/";
  // This failed load doesn't count as an attempt of the recovery, so the first focus below may act
  // without waiting.
  h.backend().page_load("main", PageLoadPhase::Failed, target, LoadFailure::Network);
  const auto count = [&](const std::string& trigger) {
    const auto lines = test::event_lines(*h.log);
    return std::ranges::count(lines, "webview.load_retry trigger=" + trigger);
  };
  // Other windows' focus, and losing focus, do nothing.
  h.backend().run_event(platform::FocusChanged{"incoming-call", true});
  h.backend().run_event(platform::FocusChanged{"main", false});
  EXPECT_TRUE(h.main()->loaded_urls().empty());

  h.backend().run_event(platform::FocusChanged{"main", true});
  EXPECT_EQ(count("focus"), 1);
  EXPECT_EQ(h.main()->loaded_urls(), std::vector<std::string>{target});
  // Right after an attempt, focus and wake wait (see the table above for how long).
  h.backend().run_event(platform::FocusChanged{"main", true});
  h.backend().run_event(platform::Resumed{});
  // The second focus falls inside the ten-minute first delay, counted from the attempt just made.
  // Wake shares that limit with focus, so it is held back too.
  EXPECT_EQ(count("focus"), 1) << "a burst of focus changes makes one attempt";
  EXPECT_EQ(count("resume"), 0);
  EXPECT_EQ(h.main()->loaded_urls().size(), 1U);
}

// Needs a harness of its own: after an attempt made by focus, the same event would be held back by
// the first delay.
TEST(PageRecovery, WakeTriesAgainAtOnce) {
  Harness h({std::chrono::minutes(10), std::chrono::minutes(10)});
  ASSERT_TRUE(h.runner->started());
  h.backend().page_load("main", PageLoadPhase::Failed, h.web + "/", LoadFailure::TimedOut);
  h.backend().run_event(platform::Resumed{});
  EXPECT_TRUE(h.has_event("webview.load_retry trigger=resume"));
  EXPECT_EQ(h.main()->loaded_urls().size(), 1U);
}

TEST(PageRecovery, OtherWindowsAndAddressesThatAreNotOfTheNetworkAreLeftAlone) {
  Harness h;
  ASSERT_TRUE(h.runner->started());
  h.backend().page_load("incoming-call", PageLoadPhase::Failed, h.web + "/", LoadFailure::ConnectionRefused);
  // The custom scheme and about:blank are reported with a network failure on purpose: the address
  // decides here, not the reason.
  h.backend().page_load("main", PageLoadPhase::Failed, "brisel-work://auth/callback", LoadFailure::Network);
  h.backend().page_load("main", PageLoadPhase::Failed, "about:blank", LoadFailure::Network);
  // No own page in either window and no remembered address, so there is nothing a later trigger
  // could pick up.
  EXPECT_FALSE(h.main()->html());
  EXPECT_FALSE(h.backend().window("incoming-call")->html());
  EXPECT_FALSE(h.recovery->failed_url());
  // Focus with nothing to recover loads nothing.
  h.backend().run_event(platform::FocusChanged{"main", true});
  EXPECT_TRUE(h.main()->loaded_urls().empty());
}

}  // namespace
}  // namespace brisel::shell

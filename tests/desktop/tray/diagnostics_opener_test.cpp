// "Open Diagnostics Folder" with a system opener that does not end (one waiting on a file
// manager that hangs): after its time limit the person is told where the folder is, a click
// while it runs starts no second one, and the one that runs is reaped when it ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "../platform/gtk_harness.hpp"
#include "core/diagnostics.hpp"
#include "notifications/plain_notifier.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tray/system_actions.hpp"

namespace brisel::test {
namespace {

using Clock = std::chrono::steady_clock;

// An "xdg-open" that writes a line to `started` and then waits until `release` exists (at
// most a minute, so that a failed test leaves nothing behind for long).
void write_hanging_opener(const std::filesystem::path& folder, const std::filesystem::path& started,
                          const std::filesystem::path& release) {
  std::filesystem::create_directories(folder);
  const auto script = folder / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << started.string() << "'\ni=0\nwhile [ ! -e '"
                        << release.string() << "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
  ::chmod(script.c_str(), 0755);
}

std::size_t line_count(const std::filesystem::path& file) {
  const auto text = read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct OpenerApp {
  std::string name;
  std::filesystem::path dir = temp_dir(name);
  std::filesystem::path state = dir / "state";
  std::filesystem::path started = dir / "started";
  std::filesystem::path release = dir / "release";
  std::shared_ptr<notifications::RecordingNotifier> notifier = std::make_shared<notifications::RecordingNotifier>();
  std::shared_ptr<DesktopDiagnostics> log =
      std::make_shared<DesktopDiagnostics>(state / std::string(DesktopDiagnostics::kFileName));

  explicit OpenerApp(std::string n) : name(std::move(n)) {}

  platform::AppBuilder builder(std::optional<std::chrono::milliseconds> limit) {
    platform::AppBuilder b;
    b.application_id(unique_app_id(name)).data_dir(dir / "data").state_dir(state);
    b.setup([this, limit](const platform::AppHandle& app) -> std::expected<void, std::string> {
      app.manage(log);
      app.manage<notifications::PlainNotifier>(notifier);
      if (limit) app.manage(std::make_shared<tray::FolderOpenerTimings>(tray::FolderOpenerTimings{*limit}));
      return {};
    });
    return b;
  }

  platform::gtk::GtkOptions options() const {
    platform::gtk::GtkOptions o;
    o.handle_signals = false;
    o.watch_sleep = false;
    return o;  // no opener of the test's own: the system "open" on the search path
  }

  [[nodiscard]] std::vector<std::pair<std::string, std::string>> told_path() const {
    return {{std::string(tray::kDiagnosticsFolderTitle), std::string(tray::kOpenThisFolder) + state.string()}};
  }
  [[nodiscard]] std::size_t notices() const { return notifier->posted().size(); }
};

void click(const platform::AppHandle& app) {
  app.post_main([app] { tray::open_diagnostics_folder(app); });
}

TEST(DiagnosticsOpener, AHangingOpenerIsToldAfterItsLimitAndASecondClickStartsNoOther) {
  BRISEL_REQUIRE_TEST_SESSION();
  OpenerApp t("opener-limit");
  write_hanging_opener(t.dir / "bin", t.started, t.release);
  const PathInFront opener_first(t.dir / "bin");
  constexpr auto kLimit = std::chrono::milliseconds(300);

  run_gtk_app(t.builder(kLimit), t.options(), [&](const platform::AppHandle& app) {
    const auto clicked = Clock::now();
    click(app);
    ASSERT_TRUE(wait_for([&] { return t.notices() == 1; }, 30s));
    EXPECT_GE(Clock::now() - clicked, kLimit);
    EXPECT_EQ(t.notifier->posted(), t.told_path());
    EXPECT_EQ(line_count(t.started), 1U);
    EXPECT_EQ(event_lines(*t.log), (std::vector<std::string>{"diagnostics.open_folder status=started",
                                                             "diagnostics.open_folder_failed reason=launcher_timeout"}));

    // Clicked again while it still runs: the path again, at once, and no second opener.
    click(app);
    ASSERT_TRUE(wait_for([&] { return t.notices() == 2; }, 30s));
    EXPECT_EQ(t.notifier->posted().back(), t.told_path().front());
    EXPECT_EQ(event_lines(*t.log).back(), "diagnostics.open_folder_failed reason=launcher_busy");
    EXPECT_EQ(line_count(t.started), 1U);
    EXPECT_EQ(direct_children().size(), 1U);

    // Once it ends it is reaped, and the next click starts an opener again (which ends at
    // once now, telling nothing more).
    std::ofstream(t.release) << "go";
    EXPECT_TRUE(wait_for([] { return direct_children().empty(); }, 30s));
    click(app);
    EXPECT_TRUE(wait_for([&] { return line_count(t.started) == 2; }, 30s));
    EXPECT_TRUE(wait_for([] { return direct_children().empty(); }, 30s));
    EXPECT_TRUE(wait_for([&] { return event_lines(*t.log).size() == 4; }, 30s));
    EXPECT_EQ(event_lines(*t.log).back(), "diagnostics.open_folder status=started");
    EXPECT_EQ(t.notices(), 2U);
  });
}

// The product's own limit: a few seconds, not the minute a hung opener may take.
TEST(DiagnosticsOpener, TheProductsLimitTellsThePathWithinSeconds) {
  BRISEL_REQUIRE_TEST_SESSION();
  OpenerApp t("opener-default");
  write_hanging_opener(t.dir / "bin", t.started, t.release);
  const PathInFront opener_first(t.dir / "bin");

  run_gtk_app(t.builder(std::nullopt), t.options(), [&](const platform::AppHandle& app) {
    const auto clicked = Clock::now();
    click(app);
    ASSERT_TRUE(wait_for([&] { return t.notices() == 1; }, 40s));
    EXPECT_GE(Clock::now() - clicked, tray::FolderOpenerTimings{}.limit);
    EXPECT_EQ(t.notifier->posted(), t.told_path());
    std::ofstream(t.release) << "go";
    EXPECT_TRUE(wait_for([] { return direct_children().empty(); }, 30s));
  });
}

}  // namespace
}  // namespace brisel::test

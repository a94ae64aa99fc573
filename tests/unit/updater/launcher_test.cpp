// The install's launcher (data/launcher) over an install the updater made: a new version
// that the dynamic loader refuses is rolled back before it is started, the previous version
// starts in its place with the same arguments and finds the note that tells the user; every
// other state is left to the program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include "support/temp_dir.hpp"
#include "support/update_fixtures.hpp"
#include "updater/install.hpp"

namespace brisel::updater {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

struct Run {
  int status = -1;
  std::string output;
};

Run run(const std::string& command) {
  Run result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A program of a version that says which one ran and with what.
std::string recording_program(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$*\" = --version ]; then echo 'Brisel Work " +
         version +
         "'; exit 0; fi\n"
         "echo \"" +
         version + " ran: $*\"\n";
}

// 0.1.6 installed and current, the launcher in the install's root.
struct Install {
  TempDir dir;
  fs::path root = dir.path() / "data";
  Layout layout{root};

  Install() {
    fs::create_directories(root / "versions" / "0.1.6" / "bin");
    test::write_file(root / "versions" / "0.1.6" / "bin" / "brisel-work-desktop", recording_program("0.1.6"));
    fs::permissions(root / "versions" / "0.1.6" / "bin" / "brisel-work-desktop", fs::perms::owner_all);
    fs::create_directory_symlink("versions/0.1.6", root / "current");
    fs::copy_file(fs::path(BRISEL_SOURCE_DIR) / "data" / "launcher", root / "launcher");
    fs::permissions(root / "launcher", fs::perms::owner_all);
  }

  // Installs 0.2.0 as an update does, with this program.
  void install_update(const std::string& program) {
    const fs::path archive = dir.path() / "update.tar.gz";
    test::write_archive(archive, {test::file_entry("./bin/brisel-work-desktop", program, 0755)});
    auto session = InstallSession::begin(layout);
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(session->install(archive, "0.2.0", {})) << "install";
  }

  // The launcher as a desktop entry starts it, with a link.
  [[nodiscard]] Run launch() const { return run(test::quoted(root / "launcher") + " brisel-work://open"); }
};

std::string unloadable_program() {
  return test::read_file(BRISEL_TEST_NEEDS_MISSING_LIBRARY);
}

TEST(Launcher, ANewVersionThatCannotLoadIsRolledBackAndThePreviousStartsInstead) {
  Install i;
  auto& layout = i.layout;
  i.install_update(unloadable_program());
  // The same program where its library is: only the missing library stops it.
  ASSERT_EQ(run(test::quoted(BRISEL_TEST_NEEDS_MISSING_LIBRARY)).status, 0);
  ASSERT_NE(run(test::quoted(layout.current_program())).status, 0);

  const auto launched = i.launch();
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_NE(launched.output.find("0.1.6 ran: brisel-work://open"), std::string::npos) << launched.output;
  EXPECT_NE(launched.output.find("version 0.2.0 could not start"), std::string::npos) << launched.output;
  EXPECT_EQ(current_version(layout), "0.1.6");
  EXPECT_EQ(read_trial(layout), std::nullopt);
  // The previous version tells the user once, from the note the program reads at launch.
  EXPECT_EQ(take_rollback_note(layout), "0.2.0");
  EXPECT_EQ(take_rollback_note(layout), std::nullopt);

  // Later launches start the previous version without asking again.
  const auto again = i.launch();
  EXPECT_NE(again.output.find("0.1.6 ran: brisel-work://open"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("could not start"), std::string::npos) << again.output;
}

TEST(Launcher, EveryOtherStateStartsCurrentUntouched) {
  struct Case {
    const char* name;
    bool loads;
    std::function<void(Install&)> before;
    const char* starts;  // the version whose program runs, or none when current cannot start
  };
  const std::vector<Case> cases = {
      {"a new version that loads", true, [](Install&) {}, "0.2.0"},
      // The program began its trial: it loaded, and its own next launch judges it.
      {"a trial the program began", false,
       [](Install& t) { ASSERT_EQ(begin_launch(t.layout, "0.2.0").outcome, TrialAtLaunch::Started); }, nullptr},
      {"no previous version left", false,
       [](Install& t) { fs::remove_all(t.root / "versions" / "0.1.6"); }, nullptr},
      {"a trial of another version", false,
       [](Install& t) {
         test::write_file(t.root / ".first-start", "0.3.0\n0.1.6\ninstalled\n");
       },
       nullptr},
      {"an unreadable trial", false, [](Install& t) { test::write_file(t.root / ".first-start", "0.2.0\n"); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install t;
    t.install_update(c.loads ? recording_program("0.2.0") : unloadable_program());
    c.before(t);
    const auto launched = t.launch();
    if (c.starts != nullptr) {
      EXPECT_EQ(launched.status, 0) << launched.output;
      EXPECT_NE(launched.output.find(std::string(c.starts) + " ran: brisel-work://open"), std::string::npos)
          << launched.output;
    } else {
      EXPECT_NE(launched.status, 0) << launched.output;
    }
    EXPECT_EQ(launched.output.find("could not start"), std::string::npos) << launched.output;
    EXPECT_EQ(current_version(t.layout), "0.2.0");
    EXPECT_EQ(take_rollback_note(t.layout), std::nullopt);
  }
}

// Every move of `current` is made under the install lock. A launch that finds the lock
// taken (an install, or another launch rolling back) waits for it and then decides on what
// it finds: it never starts the version that cannot load.
TEST(Launcher, ALaunchWhileTheLockIsTakenWaitsForIt) {
  struct Case {
    const char* name;
    bool holder_rolls_back;  // the holder is another launch that puts `current` back itself
  };
  for (const auto& c : {Case{"an install holds it", false}, Case{"another launch rolls back", true}}) {
    SCOPED_TRACE(c.name);
    Install i;
    i.install_update(unloadable_program());
    auto holder = std::make_optional(InstallSession::begin(i.layout));
    ASSERT_TRUE(*holder);
    auto launched = std::async(std::launch::async, [&i] { return i.launch(); });
    EXPECT_EQ(launched.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_EQ(current_version(i.layout), "0.2.0");
    if (c.holder_rolls_back) {
      test::write_file(i.root / ".rolled-back", "0.2.0\n");
      fs::remove(i.root / "current");
      fs::create_directory_symlink("versions/0.1.6", i.root / "current");
      fs::remove(i.root / ".first-start");
    }
    holder.reset();
    const auto run = launched.get();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("0.1.6 ran: brisel-work://open"), std::string::npos) << run.output;
    // Told once, by whichever launch rolled back.
    EXPECT_EQ(run.output.find("could not start") != std::string::npos, !c.holder_rolls_back) << run.output;
    EXPECT_EQ(current_version(i.layout), "0.1.6");
    EXPECT_EQ(take_rollback_note(i.layout), "0.2.0");
  }
}

// `current` is followed as a link, whatever its spelling: an absolute one that names the
// version on trial is rolled back as the relative one is.
TEST(Launcher, AnAbsoluteCurrentIsReadAsTheRelativeOne) {
  Install i;
  i.install_update(unloadable_program());
  fs::remove(i.root / "current");
  fs::create_directory_symlink(i.root / "versions/0.2.0", i.root / "current");
  const auto launched = i.launch();
  EXPECT_NE(launched.output.find("0.1.6 ran: brisel-work://open"), std::string::npos) << launched.output;
  EXPECT_EQ(current_version(i.layout), "0.1.6");
}

// The command on PATH is a link to the launcher: it finds its install through the link.
TEST(Launcher, StartedThroughALinkItFindsItsInstall) {
  Install i;
  i.install_update(recording_program("0.2.0"));
  fs::create_directories(i.dir.path() / "bin");
  fs::create_symlink(i.root / "launcher", i.dir.path() / "bin" / "brisel_work_desktop");
  const auto launched = run(test::quoted(i.dir.path() / "bin" / "brisel_work_desktop") + " --flag");
  EXPECT_EQ(launched.status, 0) << launched.output;
  EXPECT_NE(launched.output.find("0.2.0 ran: --flag"), std::string::npos) << launched.output;
}

// The program carries the launcher of its version and puts it in the root it runs from: an
// install an update made gets one, and an older one is replaced whole.
TEST(Launcher, TheProgramPutsItsOwnLauncherInPlace) {
  Install i;
  const auto source = test::read_file(fs::path(BRISEL_SOURCE_DIR) / "data" / "launcher");
  EXPECT_EQ(launcher_text(), source);
  EXPECT_FALSE(place_launcher(i.layout)) << "the same launcher is left alone";

  for (const auto& before : std::vector<std::optional<std::string>>{std::nullopt, source + "# an older one\n", ""}) {
    fs::remove(i.root / "launcher");
    if (before) test::write_file(i.root / "launcher", *before);
    EXPECT_TRUE(place_launcher(i.layout));
    EXPECT_EQ(test::read_file(i.root / "launcher"), source);
    EXPECT_EQ(fs::status(i.root / "launcher").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(place_launcher(i.layout));
  }
  for (const auto& entry : fs::directory_iterator(i.root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".launcher-")) << entry.path();
  i.install_update(recording_program("0.2.0"));
  EXPECT_NE(i.launch().output.find("0.2.0 ran: brisel-work://open"), std::string::npos);
}

}  // namespace
// An install killed with no chance to clean up (SIGKILL) between moving the earlier copy of
// the current version aside and renaming the new one into place: the next start puts the
// copy back and starts it; nothing else the versions folder holds is touched.
TEST(Launcher, ACopyLeftAsideByAKilledInstallIsPutBackAndStarted) {
  Install install;
  const fs::path versions = install.root / "versions";
  fs::create_directories(versions / ".retired-Ab12Cd");
  fs::rename(versions / "0.1.6", versions / ".retired-Ab12Cd" / "0.1.6");
  fs::create_directories(versions / ".retired-Zz99Yy" / "0.1.5");  // another version's: left alone
  ASSERT_FALSE(fs::exists(install.root / "current"));

  const auto started = install.launch();
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(started.output, "0.1.6 ran: brisel-work://open\n");
  EXPECT_TRUE(fs::is_regular_file(versions / "0.1.6" / "bin" / "brisel-work-desktop"));
  EXPECT_TRUE(fs::is_directory(versions / ".retired-Zz99Yy" / "0.1.5"));

  // With no copy anywhere, it still says what is missing.
  fs::remove_all(versions / "0.1.6");
  const auto missing = install.launch();
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.output.find("no installed program"), std::string::npos) << missing.output;
}

}  // namespace brisel::updater

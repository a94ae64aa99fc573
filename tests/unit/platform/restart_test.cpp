/*
 * Checks which path a program is started from again, and with which arguments. The path functions
 * look for an install root around the running file: a launcher there wins over the `current` link,
 * and a path outside a complete install comes back unchanged with no root. A freshly installed
 * program, when there is one, replaces the running one, and arguments that are links of the app's
 * own schemes are left out. Installs are real folders below a temporary one, while the last two
 * tests work on plain values.
 */
#include "platform/restart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace brisel::platform {
namespace {

namespace fs = std::filesystem;

// An install's root: versions/<version>/, `current`, and (when an installer made it) the launcher.
fs::path make_install(const fs::path& root, bool with_launcher) {
  fs::create_directories(root / "versions" / "0.1.7" / "bin");
  std::ofstream(root / "versions" / "0.1.7" / "bin" / "brisel-work") << "";
  // The target is relative, so it is resolved from the folder that holds the link, which is the
  // install's root.
  fs::create_directory_symlink("versions/0.1.7", root / "current");
  if (with_launcher) {
    std::ofstream(root / "launcher") << "#!/bin/sh\n";
    fs::permissions(root / "launcher", fs::perms::owner_all);
  }
  // The file must exist by now, since canonical() throws on a missing path. Resolving also removes
  // any link in the temporary folder's own path, which is why the tests compare with fs::canonical
  // of the root.
  return fs::canonical(root / "versions" / "0.1.7" / "bin" / "brisel-work");
}

TEST(StableExecutablePath, AnInstalledVersionRestartsThroughTheCurrentLink) {
  test::TempDir temp;
  const fs::path data = temp.path() / "com.brisellabs.work";
  const fs::path running = make_install(data, false);
  // Only the root is made canonical here. Resolving the whole expected path would follow `current`
  // into versions/0.1.7 and pin the restart to that version.
  EXPECT_EQ(stable_executable_path(running), fs::canonical(data) / "current" / "bin" / "brisel-work");
  EXPECT_EQ(install_root_of(running), fs::canonical(data));
}

// The root `cmake --install` makes below its prefix is an install like the data folder's:
// its entries and restarts go through its launcher, and its updates into its versions.
TEST(StableExecutablePath, AnInstallWithALauncherStartsThroughTheLauncherWhereverItsRootIs) {
  test::TempDir temp;
  const fs::path root = temp.path() / "prefix" / "share" / "com.brisellabs.work";
  const fs::path running = make_install(root, true);
  EXPECT_EQ(stable_executable_path(running), fs::canonical(root) / "launcher");
  EXPECT_EQ(install_root_of(running), fs::canonical(root));
}

TEST(StableExecutablePath, AnythingElseRestartsTheRunningFile) {
  test::TempDir temp;
  const fs::path data = temp.path() / "com.brisellabs.work";
  // The version folder exists but `current` does not, so the path of the right shape below it must
  // still be refused.
  fs::create_directories(data / "versions" / "0.1.7");
  const std::vector<fs::path> elsewhere = {
      "/usr/bin/brisel-work",
      temp.path() / "com.brisellabs.work.old" / "versions" / "0.1.7" / "brisel-work",  // no "current" beside it
      data / "versions" / "brisel-work",            // no version folder
      data / "versions" / "0.1.7" / "brisel-work",  // no "current" link: a broken installation
      data / "versions" / ".staging-x" / "brisel-work",
      data / "other" / "brisel-work",
  };
  for (const auto& running : elsewhere) {
    EXPECT_EQ(stable_executable_path(running), running) << running;
    EXPECT_EQ(install_root_of(running), std::nullopt) << running;
  }
}

// The installed path wins even over a build that runs from a source tree; without one, the running
// path is kept.
TEST(RestartProgram, AfterAnInstallTheInstalledProgramWhereverThisOneRuns) {
  const fs::path installed = "/data/current/bin/brisel-work-desktop";
  EXPECT_EQ(restart_program("/src/build/brisel_work_desktop", installed), installed);
  EXPECT_EQ(restart_program("/data/current/bin/brisel-work-desktop", installed), installed);
  EXPECT_EQ(restart_program("/src/build/brisel_work_desktop", std::nullopt), "/src/build/brisel_work_desktop");
}

TEST(RestartArguments, TheProgramThenEveryArgumentButTheLinks) {
  const std::vector<std::string> schemes = {"brisel-work"};
  EXPECT_EQ(
      restart_arguments("/data/current/brisel-work",
                        {"/data/versions/0.1.6/brisel-work", "brisel-work://auth/callback?grant=g&state=s", "--flag",
                         "BRISEL-WORK://auth/callback?grant=G&state=S", "https://example.com/", "brisel-work:opaque"},
                        schemes),
      (std::vector<std::string>{"/data/current/brisel-work", "--flag", "https://example.com/"}));
  // An empty argument list still yields the program itself, with nothing to skip.
  EXPECT_EQ(restart_arguments("/usr/bin/brisel-work", {}, schemes), std::vector<std::string>{"/usr/bin/brisel-work"});
}

}  // namespace
}  // namespace brisel::platform

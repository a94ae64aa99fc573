#include "platform/restart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace brisel::platform {
namespace {

namespace fs = std::filesystem;

TEST(StableExecutablePath, AnInstalledVersionRestartsThroughTheCurrentLink) {
  test::TempDir temp;
  const fs::path data = temp.path() / "com.brisellabs.work";
  fs::create_directories(data / "versions" / "0.1.7" / "bin");
  std::ofstream(data / "versions" / "0.1.7" / "bin" / "brisel-work") << "";
  fs::create_directory_symlink("versions/0.1.7", data / "current");
  const fs::path running = fs::canonical(data / "versions" / "0.1.7" / "bin" / "brisel-work");

  const fs::path stable = fs::weakly_canonical(data) / "current" / "bin" / "brisel-work";
  EXPECT_EQ(stable_executable_path(running, data), stable);
  // The data folder written another way is the same folder.
  EXPECT_EQ(stable_executable_path(running, data / "versions" / ".."), stable);
}

TEST(StableExecutablePath, AnythingElseRestartsTheRunningFile) {
  test::TempDir temp;
  const fs::path data = temp.path() / "com.brisellabs.work";
  fs::create_directories(data / "versions" / "0.1.7");
  const std::vector<fs::path> elsewhere = {
      "/usr/bin/brisel-work",
      temp.path() / "com.brisellabs.work.old" / "versions" / "0.1.7" / "brisel-work",
      data / "versions" / "brisel-work",            // no version folder
      data / "versions" / "0.1.7" / "brisel-work",  // no "current" link: a broken installation
      data / "other" / "brisel-work",
  };
  for (const auto& running : elsewhere) EXPECT_EQ(stable_executable_path(running, data), running) << running;
}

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
  EXPECT_EQ(restart_arguments("/usr/bin/brisel-work", {}, schemes), std::vector<std::string>{"/usr/bin/brisel-work"});
}

}  // namespace
}  // namespace brisel::platform

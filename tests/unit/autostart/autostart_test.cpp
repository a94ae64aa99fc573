// The program that start at login names: an installed version through the `current` link
// that updates move, anything else where it is; and the product's entry in the user's
// autostart folder.
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/desktop_entry.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"

namespace brisel::autostart {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// An installed layout: versions/0.1.6 and versions/0.2.0 with the program, `current`
// naming 0.2.0 when `linked`.
fs::path install_layout(const fs::path& root, bool linked) {
  for (const auto* version : {"0.1.6", "0.2.0"}) {
    const auto program = root / "versions" / version / std::string(updater::kProgramPath);
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::ofstream(root / "versions" / version / "bin" / "helper") << "";
  }
  if (linked) fs::create_directory_symlink("versions/0.2.0", root / "current");
  return root;
}

TEST(AutostartProgram, AnInstalledVersionStartsThroughTheCurrentLink) {
  TempDir dir;
  const auto root = install_layout(dir.path() / "data", true);
  const auto current = updater::Layout{root}.current_program();
  struct Case {
    fs::path executable;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      // The running version, and an older one still running after an update.
      {root / "versions/0.2.0" / std::string(updater::kProgramPath), current},
      {root / "versions/0.1.6" / std::string(updater::kProgramPath), current},
      // Other files in a version, the versions folder itself and programs elsewhere stay.
      {root / "versions/0.2.0/bin/helper", root / "versions/0.2.0/bin/helper"},
      {root / "versions" / std::string(updater::kProgramPath), root / "versions" / std::string(updater::kProgramPath)},
      {"/usr/bin/brisel-work-desktop", "/usr/bin/brisel-work-desktop"},
      {dir.path() / "build/src/brisel_work_desktop", dir.path() / "build/src/brisel_work_desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_to_start(c.executable, root), c.expected) << c.executable;
}

TEST(AutostartProgram, TheDataFolderMayBeReachedThroughALink) {
  TempDir dir;
  const auto root = install_layout(dir.path() / "real", true);
  fs::create_directory_symlink(root, dir.path() / "data");
  // The running executable is known only by its real path.
  const auto executable = fs::canonical(root / "versions/0.2.0" / std::string(updater::kProgramPath));
  EXPECT_EQ(program_to_start(executable, dir.path() / "data"), updater::Layout{dir.path() / "data"}.current_program());
}

TEST(AutostartProgram, WithoutTheCurrentLinkTheRunningFileStarts) {
  TempDir dir;
  const auto root = install_layout(dir.path() / "data", false);
  const auto executable = root / "versions/0.2.0" / std::string(updater::kProgramPath);
  EXPECT_EQ(program_to_start(executable, root), executable);
}

// The product's login items use the user's autostart folder and this very executable.
TEST(AutostartProgram, TheUsersEntryStartsThisExecutable) {
  TempDir dir;
  const char* before = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  auto items = user_login_items(dir.path() / "data");
  const auto enabled = items->enable();
  if (before != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(enabled);
  const auto text = test::read_file(dir.path() / "config/autostart" / std::string(platform::kDesktopEntryName));
  const auto exec = platform::exec_argument(fs::canonical("/proc/self/exe"));
  ASSERT_TRUE(exec);
  EXPECT_NE(text.find("\nExec=" + *exec + "\n"), std::string::npos) << text;
  EXPECT_EQ(items->is_enabled(), true);
}

}  // namespace
}  // namespace brisel::autostart

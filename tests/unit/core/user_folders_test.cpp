// The folders the program makes: a base folder of the user's 0700, any other never writable
// by others, whatever the umask; what exists is left alone.
#include "core/user_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_process_settings.hpp"
#include "support/temp_dir.hpp"

namespace brisel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScopedUmask;

// Keeps only the nine read, write and execute bits, so set-id and sticky bits do not disturb the
// comparison.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A home of its own for each test, with the XDG variables cleared so that the default folders
// below HOME apply. Member order matters: the home path needs the temporary folder, and the
// variables are restored before that folder goes.
struct FreshHome {
  test::TempDir dir;
  fs::path home = dir.path() / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv data{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
  ScopedEnv cache{"XDG_CACHE_HOME", std::nullopt};
  // The home exists beforehand, so it is not one of the folders whose mode is under test.
  FreshHome() { fs::create_directory(home); }
};

TEST(UserFolders, BaseFoldersAre0700AndOthersNeverWritableByOthersWhateverTheUmask) {
  const auto base = fs::perms::owner_all;
  const auto other = static_cast<fs::perms>(0755);
  // A folder made as 0777 and left to the umask would be 0775 under 002 and 0777 under 0, both
  // writable by others; these masks expose that.
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    FreshHome h;
    const ScopedUmask umask(mask);
    ASSERT_FALSE(user_folders::make_folders(h.home / ".local/share/com.brisellabs.work/webkit"));
    ASSERT_FALSE(user_folders::make_folders(h.home / ".local/state/com.brisellabs.work"));
    // The trailing slash must not hide "autostart" as the last folder to make.
    ASSERT_FALSE(user_folders::make_folders(h.home / ".config/autostart/"));
    ASSERT_FALSE(user_folders::make_folders(h.home / ".cache/sounds"));
    // Counts as a base folder too, although no XDG variable names it.
    ASSERT_FALSE(user_folders::make_folders(h.home / ".local/bin"));
    for (const auto* folder : {".local", ".local/share", ".local/state", ".config", ".cache", ".local/bin"})
      EXPECT_EQ(mode_of(h.home / folder), base) << folder;
    for (const auto* folder : {".local/share/com.brisellabs.work", ".local/share/com.brisellabs.work/webkit",
                               ".config/autostart", ".cache/sounds"})
      EXPECT_EQ(mode_of(h.home / folder), other) << folder;
  }
}

TEST(UserFolders, TheXdgFoldersNamedAreBaseFoldersAndTheFoldersAboveThemAreNot) {
  FreshHome h;
  const fs::path elsewhere = h.dir.path() / "elsewhere";
  const ScopedEnv data("XDG_DATA_HOME", (elsewhere / "data").string());
  // The variable ends in a slash but the folder is asked for without one, and the two must still
  // be seen as the same base folder.
  const ScopedEnv config("XDG_CONFIG_HOME", (elsewhere / "config/").string());
  const ScopedUmask umask(0);
  ASSERT_FALSE(user_folders::make_folders(elsewhere / "data/applications"));
  ASSERT_FALSE(user_folders::make_folders(elsewhere / "config"));
  // The parent of the named folders is made on the way and gets the ordinary 0755, even with a
  // umask of 0.
  EXPECT_EQ(mode_of(elsewhere), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode_of(elsewhere / "data"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(elsewhere / "config"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(elsewhere / "data/applications"), static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(h.home / ".local"));
}

TEST(UserFolders, WhatExistsIsLeftAsItIsAndAFileOnTheWayFails) {
  FreshHome h;
  fs::create_directories(h.home / ".local/share");
  // 0750 is neither of the modes the program gives, so any change to an existing folder would
  // show.
  fs::permissions(h.home / ".local/share", static_cast<fs::perms>(0750));
  ASSERT_FALSE(user_folders::make_folders(h.home / ".local/share/app"));
  EXPECT_EQ(mode_of(h.home / ".local/share"), static_cast<fs::perms>(0750));
  // Asking again for a complete path succeeds and is not an error.
  ASSERT_FALSE(user_folders::make_folders(h.home / ".local/share/app"));

  std::ofstream(h.home / "file") << "x";
  // A file fails the same way whether it lies on the way or is itself the folder asked for.
  EXPECT_EQ(user_folders::make_folders(h.home / "file/below"), std::errc::not_a_directory);
  EXPECT_EQ(user_folders::make_folders(h.home / "file"), std::errc::not_a_directory);
}

}  // namespace
}  // namespace brisel

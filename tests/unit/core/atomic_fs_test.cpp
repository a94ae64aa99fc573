/*
 * Exercises the atomic file writers on real temporary folders: the name of the temporary file,
 * replacement of the target, cleaning up after a failure and the final mode. Writers return an
 * error code, so ASSERT_FALSE around a call means that it succeeded. Tests that list the folder
 * afterwards would catch a temporary file left behind.
 */
#include "core/atomic_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/scoped_process_settings.hpp"
#include "support/temp_dir.hpp"

namespace brisel {
namespace {

using test::read_file;

// The two numbers follow ".tmp." in the order given. Only the last extension goes, so
// "archive.tar.gz" with 7 and 0 becomes "archive.tar.tmp.7.0", and a name without one just gets
// the suffix.
TEST(AtomicWrite, TemporaryNameReplacesOnlyTheLastExtension) {
  EXPECT_EQ(atomic_fs::temporary_path_for("/d/shown-notifications.json", 812, 2), "/d/shown-notifications.tmp.812.2");
  EXPECT_EQ(atomic_fs::temporary_path_for("/d/desktop-alert-diagnostics.jsonl", 812, 2),
            "/d/desktop-alert-diagnostics.tmp.812.2");
  EXPECT_EQ(atomic_fs::temporary_path_for("/d/archive.tar.gz", 7, 0), "/d/archive.tar.tmp.7.0");
  EXPECT_EQ(atomic_fs::temporary_path_for("/d/noext", 7, 0), "/d/noext.tmp.7.0");
}

// Both writers: the plain one and the one that syncs the file and its folder.
using Writer = std::error_code (*)(const std::filesystem::path&, std::string_view);
// The pointer type has two parameters, so each writer needs a real two-argument overload; a
// default value for the mode would not convert.
constexpr Writer kWriters[] = {&atomic_fs::write_atomic, &atomic_fs::write_atomic_synced};

TEST(AtomicWrite, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  for (const auto write : kWriters) {
    test::TempDir dir;
    const auto target = dir.path() / "store.json";
    ASSERT_FALSE(write(target, "first"));
    ASSERT_FALSE(write(target, "second, longer"));
    EXPECT_EQ(read_file(target), "second, longer");
    // Empty content is a valid write and must replace the longer text, not be skipped.
    ASSERT_FALSE(write(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"store.json"});
  }
}

TEST(AtomicWrite, MissingFolderFailsWithTheSystemErrorAndLeavesNothing) {
  test::TempDir dir;
  const auto ec = atomic_fs::write_atomic(dir.path() / "missing" / "x.json", "data");
  // The missing parent is reported, not created.
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(dir.names().empty());
}

TEST(AtomicWrite, AFailedRenameRemovesItsTemporaryFile) {
  test::TempDir dir;
  // A non-empty directory in the target's place makes the rename fail after the write.
  const auto target = dir.path() / "blocked.json";
  std::filesystem::create_directories(target / "inside");
  for (const auto write : kWriters)
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(write(target, "data"));
  // After six failed writes, three by each writer, only the blocking directory may remain.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"blocked.json"});
}

TEST(AtomicWrite, TheFileGetsExactlyTheModeAskedForWhateverTheUmask) {
  using std::filesystem::perms;
  // Mask 077 would cut a requested 0644 down to 0600, and mask 0 would expose a file created with
  // too wide a mode, so the pair catches a mode that leans on the umask.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const test::ScopedUmask umask(mask);
    test::TempDir dir;
    const auto mode_of = [&](const char* name) { return std::filesystem::status(dir.path() / name).permissions() & perms::all; };
    ASSERT_FALSE(atomic_fs::write_atomic(dir.path() / "private", "x"));
    ASSERT_FALSE(atomic_fs::write_atomic_synced(dir.path() / "private-synced", "x"));
    ASSERT_FALSE(atomic_fs::write_atomic(dir.path() / "shared", "x", 0644));
    ASSERT_FALSE(atomic_fs::write_atomic_synced(dir.path() / "shared-synced", "x", 0644));
    EXPECT_EQ(mode_of("private"), static_cast<perms>(0600));
    EXPECT_EQ(mode_of("private-synced"), static_cast<perms>(0600));
    EXPECT_EQ(mode_of("shared"), static_cast<perms>(0644));
    EXPECT_EQ(mode_of("shared-synced"), static_cast<perms>(0644));
  }
}

}  // namespace
}  // namespace brisel

// Installing a verified archive: the new version is placed beside the old one and
// `current` swapped to it; every refused archive, and a process killed half-way, leave the
// old version in place and starting.
#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "support/temp_dir.hpp"
#include "support/update_fixtures.hpp"

namespace brisel::updater {
namespace {

using test::ArchiveEntry;
using test::TempDir;
namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path() / "data";
  fs::path archive = dir.path() / "update.tar.gz";
  Layout layout{root};

  void SetUp() override { test::install_old_version(root, "0.1.6"); }

  std::expected<void, InstallError> install(const std::vector<ArchiveEntry>& entries, const std::string& version,
                                            UnpackLimits limits = {}) {
    test::write_archive(archive, entries);
    return install_file(version, limits);
  }
  std::expected<void, InstallError> install_file(const std::string& version, UnpackLimits limits = {}) {
    auto session = InstallSession::begin(layout);
    if (!session) return std::unexpected(session.error());
    return session->install(archive, version, limits);
  }

  void expect_old_version_intact() {
    EXPECT_EQ(test::current_target(root), "versions/0.1.6");
    EXPECT_EQ(test::start_current(root), "0.1.6");
    EXPECT_EQ(current_version(layout), "0.1.6");
    EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6"}));
  }
};

TEST_F(InstallTest, AGoodArchiveIsPlacedBesideTheOldAndBecomesCurrent) {
  const auto done = install(test::good_entries("0.2.0"), "0.2.0");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(test::current_target(root), "versions/0.2.0");
  EXPECT_EQ(current_version(layout), "0.2.0");
  EXPECT_EQ(test::start_current(root), "0.2.0");
  EXPECT_EQ(test::read_file(root / "current/share/brisel/latest.txt"), "0.2.0\n");
  EXPECT_EQ(fs::status(layout.current_program()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(root / "versions/0.2.0").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
  EXPECT_EQ(test::read_file(root / "versions/0.1.6/bin/brisel-work-desktop"), "#!/bin/sh\necho 0.1.6\n");
}

// The entries of a version folder below the release archive's top folder `top`.
std::vector<ArchiveEntry> below(const std::string& top, std::vector<ArchiveEntry> entries) {
  for (auto& e : entries) e.path = top + "/" + e.path.substr(e.path.starts_with("./") ? 2 : 0);
  entries.insert(entries.begin(), test::dir_entry(top + "/"));
  return entries;
}

TEST_F(InstallTest, TheReleaseArchivesTopFolderIsTheVersionFolder) {
  const auto done = install(below("brisel-work-0.2.0", test::good_entries("0.2.0")), "0.2.0");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(test::start_current(root), "0.2.0");
  EXPECT_EQ(test::read_file(root / "current/share/brisel/latest.txt"), "0.2.0\n");
  EXPECT_FALSE(fs::exists(root / "versions/0.2.0/brisel-work-0.2.0"));
}

TEST_F(InstallTest, AnArchiveWithItsTopFolderHoldsNothingBesideIt) {
  const auto program = test::program_entry("0.2.0");
  const std::vector<std::pair<const char*, std::vector<ArchiveEntry>>> cases = {
      {"a file beside the folder",
       [&] {
         auto entries = below("brisel-work-0.2.0", {program});
         entries.push_back(test::file_entry("./photo.jpg", "x"));
         return entries;
       }()},
      {"this version's folder, then another's",
       [&] {
         auto entries = below("brisel-work-0.2.0", {program});
         const auto other = below("brisel-work-0.1.9", {program});
         entries.insert(entries.end(), other.begin(), other.end());
         return entries;
       }()},
      {"only another version's folder", below("brisel-work-0.1.9", {program})},
      {"a file in the folder's place", {test::file_entry("brisel-work-0.2.0", "x")}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(install(entries, "0.2.0"));
    expect_old_version_intact();
  }
}

TEST_F(InstallTest, AFirstInstallMakesTheLayout) {
  const fs::path fresh = dir.path() / "fresh";
  layout = Layout{fresh};
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(test::start_current(fresh), "0.2.0");
}

TEST_F(InstallTest, RefusedArchivesLeaveTheOldVersion) {
  const std::string outside = (dir.path() / "escaped").string();
  auto program = test::program_entry("0.2.0");
  struct Case {
    const char* name;
    const char* reason;
    std::vector<ArchiveEntry> entries;
    UnpackLimits limits{};
  };
  const std::vector<Case> cases = {
      {"absolute path", "escapes the folder", {program, test::file_entry(outside, "x")}},
      {"parent folder", "escapes the folder", {program, test::file_entry("../escaped", "x")}},
      {"parent folder in the middle", "escapes the folder", {program, test::file_entry("./bin/../../../escaped", "x")}},
      {"bare parent", "escapes the folder", {program, test::dir_entry("..")}},
      {"absolute link", "link leads out", {program, test::symlink_entry("./share", dir.path().string())}},
      {"link out by climbing", "link leads out", {program, test::symlink_entry("./up", "../..")}},
      {"link that climbs after descending",
       "link leads out",
       {program, test::dir_entry("./a"), test::symlink_entry("./a/l", "b/../../..")}},
      {"file through a link",
       "passes through a link",
       {program, test::symlink_entry("./s", "bin"), test::file_entry("./s/escaped", "x")}},
      {"folder through a link",
       "passes through a link",
       {program, test::symlink_entry("./s", "bin"), test::dir_entry("./s/d")}},
      {"file over a link",
       "file not created",
       {program, test::symlink_entry("./s", "bin/brisel-work-desktop"), test::file_entry("./s", "x")}},
      {"hard link", "hard link refused", {program, {ArchiveEntry::Kind::Hardlink, "./bin/h", "/etc/passwd", 0644}}},
      {"fifo", "entry type refused", {program, {ArchiveEntry::Kind::Fifo, "./bin/pipe", {}, 0644}}},
      {"same file twice", "file not created", {program, test::program_entry("0.3.0")}},
      {"no program", "holds no program", {test::file_entry("./share/readme", "x")}},
      {"program is a link",
       "holds no program",
       {test::file_entry("./share/p", "#!/bin/sh\n", 0755),
        test::symlink_entry("./bin/brisel-work-desktop", "../share/p")}},
      {"program not executable",
       "holds no program",
       {test::file_entry("./bin/brisel-work-desktop", "#!/bin/sh\n", 0644)}},
      {"program is a folder", "holds no program", {test::dir_entry("./bin/brisel-work-desktop")}},
      {"too large",
       "archive too large",
       {program, test::file_entry("./share/big", std::string(4096, 'x'))},
       {2048, 100}},
      {"too many entries", "too many entries", test::good_entries("0.2.0"), {1 << 20, 3}},
      {"empty archive", "archive empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = install(c.entries, "0.2.0", c.limits);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text.find(c.reason), std::string::npos) << done.error().text;
    expect_old_version_intact();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "escaped")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "escaped")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "versions" / "escaped")));
  }
}

TEST_F(InstallTest, ADamagedArchiveLeavesTheOldVersion) {
  test::write_archive(archive, test::good_entries("0.2.0"));
  const auto bytes = test::read_file(archive);
  for (const auto& damaged : {bytes.substr(0, bytes.size() / 2), bytes.substr(0, bytes.size() - 9),
                              std::string("not an archive at all"), std::string()}) {
    test::write_file(archive, damaged);
    EXPECT_FALSE(install_file("0.2.0"));
    expect_old_version_intact();
  }
}

TEST_F(InstallTest, AVersionThatCannotNameAFolderIsRefused) {
  for (const char* version : {"..", "../0.2.0", "0.2.0/x", "", "latest"}) {
    EXPECT_FALSE(install(test::good_entries("0.2.0"), version)) << version;
    expect_old_version_intact();
  }
}

TEST_F(InstallTest, ACurrentThatIsNotALinkIsLeftAlone) {
  fs::remove(root / "current");
  fs::create_directory(root / "current");
  EXPECT_FALSE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "current")));
}

TEST_F(InstallTest, OneInstallAtATime) {
  auto first = InstallSession::begin(layout);
  ASSERT_TRUE(first);
  const auto second = InstallSession::begin(layout);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "install: another install is running");
  EXPECT_TRUE(fs::is_directory(first->download_file().parent_path()));
  EXPECT_EQ(fs::status(first->download_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(InstallTest, AFolderPlacedButNeverSwappedIsReplaced) {
  test::write_file(root / "versions/0.2.0/bin/brisel-work-desktop", "half of an earlier try");
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(test::start_current(root), "0.2.0");
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
}

TEST_F(InstallTest, TheCurrentVersionInstalledAgainStaysAsItIs) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  ASSERT_TRUE(install({test::program_entry("other")}, "0.2.0"));
  EXPECT_EQ(test::start_current(root), "0.2.0");
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
}

TEST_F(InstallTest, OnlyCurrentAndTheOneBeforeItStay) {
  // Older versions and a folder placed by an install that never swapped.
  for (const char* old : {"0.1.0", "0.1.5", "0.9.0"})
    test::write_file(root / "versions" / old / "bin/brisel-work-desktop", "#!/bin/sh\necho old\n");
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
  ASSERT_TRUE(install(test::good_entries("0.3.0"), "0.3.0"));
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.2.0", "0.3.0"}));
  EXPECT_EQ(test::start_current(root), "0.3.0");
}

TEST_F(InstallTest, ANewVersionIsOnTrialUntilItsFirstStartGetsThrough) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  const auto trial = read_trial(layout);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->version, "0.2.0");
  EXPECT_EQ(trial->previous, "0.1.6");
  EXPECT_FALSE(trial->started);
  // Another version's launch leaves the trial alone.
  EXPECT_EQ(begin_launch(layout, "0.1.6"), TrialAtLaunch::None);
  EXPECT_EQ(begin_launch(layout, "0.2.0"), TrialAtLaunch::Started);
  EXPECT_FALSE(confirm_first_start(layout, "0.1.6"));
  EXPECT_TRUE(confirm_first_start(layout, "0.2.0"));
  EXPECT_EQ(read_trial(layout), std::nullopt);
  EXPECT_EQ(begin_launch(layout, "0.2.0"), TrialAtLaunch::None);
  EXPECT_EQ(test::current_target(root), "versions/0.2.0");
  EXPECT_EQ(take_rollback_note(layout), std::nullopt);
}

TEST_F(InstallTest, AFirstStartThatNeverGotThroughIsRolledBackAtTheNextLaunch) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(begin_launch(layout, "0.2.0"), TrialAtLaunch::Started);
  // No mark; the next launch of the same version:
  EXPECT_EQ(begin_launch(layout, "0.2.0"), TrialAtLaunch::RolledBack);
  EXPECT_EQ(test::current_target(root), "versions/0.1.6");
  EXPECT_EQ(test::start_current(root), "0.1.6");
  EXPECT_EQ(read_trial(layout), std::nullopt);
  EXPECT_EQ(take_rollback_note(layout), "0.2.0");
  EXPECT_EQ(take_rollback_note(layout), std::nullopt);  // told once
  EXPECT_EQ(begin_launch(layout, "0.1.6"), TrialAtLaunch::None);
}

TEST_F(InstallTest, WithNothingToGoBackToTheTrialEnds) {
  const fs::path fresh = dir.path() / "fresh";
  layout = Layout{fresh};
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(begin_launch(layout, "0.2.0"), TrialAtLaunch::Started);
  EXPECT_EQ(begin_launch(layout, "0.2.0"), TrialAtLaunch::None);
  EXPECT_EQ(test::start_current(fresh), "0.2.0");
  EXPECT_EQ(read_trial(layout), std::nullopt);
}

// The process dies between the steps (after the unpack; after placing the folder, before
// the swap): the old version still starts, and the next install cleans up and succeeds.
TEST_F(InstallTest, AKillHalfWayLeavesTheOldVersionStarting) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto stage : {InstallStage::Unpacked, InstallStage::Placed}) {
    SCOPED_TRACE(static_cast<int>(stage));
    test::write_archive(archive, test::good_entries("0.2.0"));
    EXPECT_EXIT(
        {
          auto session = InstallSession::begin(layout);
          if (session)
            (void)session->install(archive, "0.2.0", {}, [stage](InstallStage at) {
              if (at == stage) std::raise(SIGKILL);
            });
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Killed where asked: the staging folder, or the placed folder, is still there.
    const auto left = test::version_folder_names(root);
    EXPECT_EQ(std::ranges::count_if(left, [](const std::string& n) { return n.starts_with(".staging-"); }),
              stage == InstallStage::Unpacked ? 1 : 0);
    EXPECT_EQ(fs::exists(root / "versions/0.2.0"), stage == InstallStage::Placed);
    EXPECT_EQ(test::current_target(root), "versions/0.1.6");
    EXPECT_EQ(test::start_current(root), "0.1.6");
    EXPECT_EQ(current_version(layout), "0.1.6");

    ASSERT_TRUE(install_file("0.2.0"));
    EXPECT_EQ(test::start_current(root), "0.2.0");
    EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
    // Back to the old version for the next stage.
    fs::remove_all(root);
    test::install_old_version(root, "0.1.6");
  }
}

TEST(InstallLayout, CurrentVersionReadsOnlyALinkIntoVersions) {
  TempDir dir;
  const Layout layout{dir.path()};
  EXPECT_EQ(current_version(layout), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"versions/0.2.0", "0.2.0"},           {"versions/0.2.0/", "0.2.0"},      {"./versions/0.2.0", "0.2.0"},
      {"/abs/versions/0.2.0", std::nullopt}, {"elsewhere/0.2.0", std::nullopt}, {"versions", std::nullopt},
      {"versions/../x", std::nullopt},
  };
  for (const auto& [target, version] : cases) {
    fs::remove(layout.current_link());
    fs::create_symlink(target, layout.current_link());
    EXPECT_EQ(current_version(layout), version) << target;
  }
  EXPECT_EQ(layout.current_program(), dir.path() / "current/bin/brisel-work-desktop");
}

}  // namespace
}  // namespace brisel::updater

// Installing a verified archive: the new version is placed beside the old one and
// `current` swapped to it; every refused archive, and a process killed half-way, leave the
// old version in place and starting.
#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>

#include "support/temp_dir.hpp"
#include "support/update_fixtures.hpp"

namespace brisel::updater {
namespace {

using test::ArchiveEntry;
using test::TempDir;
namespace fs = std::filesystem;

// Each test gets its own temp folder with 0.1.6 installed and current. Members are built in
// declaration order, so `dir` has to stay first: `root`, `archive` and `layout` are derived from
// its path.
class InstallTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path() / "data";
  fs::path archive = dir.path() / "update.tar.gz";
  // Not const: the first-install tests point it at a folder that does not exist yet. `root` does
  // not follow, so those tests check the fresh path themselves.
  Layout layout{root};

  void SetUp() override { test::install_old_version(root, "0.1.6"); }

  // Overwrites `archive` on each call. A refusal by begin and one by the install come back through
  // the same error type, so a test that cares which it was has to look at the text or the block.
  std::expected<void, InstallError> install(const std::vector<ArchiveEntry>& entries, const std::string& version,
                                            UnpackLimits limits = {}) {
    test::write_archive(archive, entries);
    return install_file(version, limits);
  }
  // Installs whatever bytes `archive` holds at the moment, which the damaged-archive and
  // killed-install tests need. The session is local, so its lock is gone on return and the next
  // call can begin another.
  std::expected<void, InstallError> install_file(const std::string& version, UnpackLimits limits = {}) {
    auto session = InstallSession::begin(layout);
    if (!session) return std::unexpected(session.error());
    return session->install(archive, version, limits);
  }

  // For use after a session has begun and ended: the exact list expects the `.lock` a session
  // leaves behind, and fails on any staging, download or retired folder still there.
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
  // fs::status follows `current`, so this is the mode of the program file itself. The mask
  // perms::all is 0777 and leaves just the read, write and execute bits to compare.
  EXPECT_EQ(fs::status(layout.current_program()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(root / "versions/0.2.0").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
  EXPECT_EQ(test::read_file(root / "versions/0.1.6/bin/brisel-work-desktop"), "#!/bin/sh\necho 0.1.6\n");
}

// The entries of a version folder below the release archive's top folder `top`.
std::vector<ArchiveEntry> below(const std::string& top, std::vector<ArchiveEntry> entries) {
  // Drops a leading "./" before prefixing: "./bin/x" becomes "top/bin/x", and "bin/x" gives the
  // same.
  for (auto& e : entries) e.path = top + "/" + e.path.substr(e.path.starts_with("./") ? 2 : 0);
  // Added after the loop, or the folder's own entry would be prefixed too and become "top/top/".
  // It goes to the front so that the folder comes before what it holds.
  entries.insert(entries.begin(), test::dir_entry(top + "/"));
  return entries;
}

TEST_F(InstallTest, TheReleaseArchivesTopFolderIsTheVersionFolder) {
  const auto done = install(below("brisel-work-0.2.0", test::good_entries("0.2.0")), "0.2.0");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(test::start_current(root), "0.2.0");
  EXPECT_EQ(test::read_file(root / "current/share/brisel/latest.txt"), "0.2.0\n");
  // The top folder is stripped, not unpacked as one more level: its contents land directly in
  // versions/0.2.0.
  EXPECT_FALSE(fs::exists(root / "versions/0.2.0/brisel-work-0.2.0"));
}

TEST_F(InstallTest, AnArchiveWithItsTopFolderHoldsNothingBesideIt) {
  const auto program = test::program_entry("0.2.0");
  // Each case holds something other than the one folder named for the version being installed. The
  // version asked for is 0.2.0 throughout, so even a well-formed brisel-work-0.1.9 folder is
  // refused.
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
  // Nothing exists at this path, neither `versions` nor `current`. A missing `current` therefore
  // has to count as a first install and not as an unusable one.
  layout = Layout{fresh};
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(test::start_current(fresh), "0.2.0");
}

TEST_F(InstallTest, RefusedArchivesLeaveTheOldVersion) {
  // An absolute path inside the temp folder, so an entry that did get written there would be found
  // by the check at the end of the loop.
  const std::string outside = (dir.path() / "escaped").string();
  auto program = test::program_entry("0.2.0");
  struct Case {
    const char* name;
    // Looked for as a part of the error text, so rewording a refusal in the installer means
    // changing it here too.
    const char* reason;
    std::vector<ArchiveEntry> entries;
    // Bytes first, then entries. {2048, 100} refuses a 4096-byte file although there are just two
    // entries; {1 << 20, 3} leaves plenty of room for bytes and refuses the fourth entry.
    UnpackLimits limits{};
  };
  // The path, link and type cases carry a good program as well, so a missing program cannot be
  // what refuses them. Links are judged from the folder they lie in: "./a/l" to "b/../../.." goes
  // to a/b, back to a, up to the top, then one above it. The link to "../share/p" stays inside and
  // is refused only because the program has to be a regular file.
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
    // Has to stop the test here: calling error() on a result that holds success is undefined.
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text.find(c.reason), std::string::npos) << done.error().text;
    expect_old_version_intact();
    // These are the places the escaping names could reach. Counted from a folder
    // versions/.staging-x, "../escaped" is versions/escaped and "./bin/../../../escaped" is
    // `escaped` in the root. symlink_status does not follow links, so a dangling link left there
    // would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "escaped")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "escaped")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "versions" / "escaped")));
  }
}

TEST_F(InstallTest, ADamagedArchiveLeavesTheOldVersion) {
  test::write_archive(archive, test::good_entries("0.2.0"));
  // Read once before the loop, since each round overwrites the archive with a damaged copy.
  const auto bytes = test::read_file(archive);
  // A gzip file ends in an 8-byte trailer, so cutting 9 bytes takes the trailer and the last byte
  // of the compressed data: nearly everything can be unpacked before the damage shows. The plain
  // texts are wrapped in std::string because the list needs one type.
  for (const auto& damaged : {bytes.substr(0, bytes.size() / 2), bytes.substr(0, bytes.size() - 9),
                              std::string("not an archive at all"), std::string()}) {
    test::write_file(archive, damaged);
    EXPECT_FALSE(install_file("0.2.0"));
    expect_old_version_intact();
  }
}

TEST_F(InstallTest, AVersionThatCannotNameAFolderIsRefused) {
  // The archive is good, so the version alone causes the refusal. "latest" would be a usable
  // folder name; it is refused because it is not a version.
  for (const char* version : {"..", "../0.2.0", "0.2.0/x", "", "latest"}) {
    EXPECT_FALSE(install(test::good_entries("0.2.0"), version)) << version;
    expect_old_version_intact();
  }
}

// A `current` the updater cannot read as a link into versions/ names no version to keep:
// nothing is installed or pruned around it, and the refusal says why, before any download.
TEST_F(InstallTest, ACurrentThatIsNotALinkIntoVersionsIsNeverInstalledAround) {
  // A program that would start, so the link to it is refused for where it leads and not for being
  // broken.
  const fs::path elsewhere = dir.path() / "elsewhere";
  test::write_file(elsewhere / "bin/brisel-work-desktop", "#!/bin/sh\necho elsewhere\n");
  // Each step makes a `current` of the wrong kind and needs the name to be free, so the loop
  // removes the good link first. The file holds the text "versions/0.1.6", which must not be read
  // as a link's target.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a folder", [&] { fs::create_directory(root / "current"); }},
      {"a file", [&] { test::write_file(root / "current", "versions/0.1.6"); }},
      {"a link elsewhere", [&] { fs::create_directory_symlink(elsewhere, root / "current"); }},
      {"a link to the root", [&] { fs::create_directory_symlink(".", root / "current"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(root);
    test::install_old_version(root, "0.1.6");
    // A version that is neither current nor previous, which a successful install would prune. That
    // it is still there afterwards shows that no pruning ran.
    test::write_file(root / "versions/0.1.5/bin/brisel-work-desktop", "#!/bin/sh\necho 0.1.5\n");
    fs::remove(root / "current");
    make();
    EXPECT_EQ(read_current(layout).kind, CurrentKind::Unusable);
    EXPECT_EQ(install_block(layout), InstallBlock::UnusableCurrent);
    const auto session = InstallSession::begin(layout);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().block, InstallBlock::UnusableCurrent);
    EXPECT_EQ(session.error().text, "install: `current` is not a link to a version of this install");
    EXPECT_TRUE(fs::exists(root / "versions/0.1.5")) << "nothing pruned";
    EXPECT_TRUE(fs::exists(root / "versions/0.1.6"));
    EXPECT_FALSE(fs::exists(root / "versions/0.2.0"));
  }
  // Made unusable while the install holds its session: the install itself refuses.
  fs::remove_all(root);
  test::install_old_version(root, "0.1.6");
  test::write_archive(archive, test::good_entries("0.2.0"));
  auto session = InstallSession::begin(layout);
  ASSERT_TRUE(session);
  // begin accepted the link that was there, so its check alone is not enough: install has to look
  // at `current` again before it swaps.
  fs::remove(root / "current");
  fs::create_directory(root / "current");
  const auto installed = session->install(archive, "0.2.0", {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().block, InstallBlock::UnusableCurrent);
  // Looks at the entry without following it, so a link swapped in over the folder would fail here
  // even if it led to a folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "current")));
  EXPECT_TRUE(fs::exists(root / "versions/0.1.6"));
}

// A link the launcher follows, written by hand or by a backup tool as an absolute path (or
// through another path to the same folder), names the version as the relative one does:
// the update keeps it as the previous version to go back to.
TEST_F(InstallTest, AnAbsoluteCurrentKeepsThePreviousVersionThroughAnUpdate) {
  // Makes alias/data a second path to `root`. It lies beside `root`, so remove_all(root) in the
  // loop leaves it alone. The second target also ends in a slash, which makes its last path
  // component empty.
  fs::create_directory_symlink(dir.path(), dir.path() / "alias");
  for (const fs::path& target : {root / "versions/0.1.6", dir.path() / "alias/data/versions/0.1.6/"}) {
    SCOPED_TRACE(target.string());
    fs::remove_all(root);
    test::install_old_version(root, "0.1.6");
    fs::remove(root / "current");
    fs::create_directory_symlink(target, root / "current");
    EXPECT_EQ(current_version(layout), "0.1.6");
    EXPECT_EQ(install_block(layout), std::nullopt);
    ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
    EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
    const auto trial = read_trial(layout);
    ASSERT_TRUE(trial);
    EXPECT_EQ(trial->previous, "0.1.6");
    // And it can be gone back to.
    EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::Started);
    // The result of the launch before was a temporary, so its lock went at the end of that
    // statement. This launch finds a trial that was started, is not confirmed and is held by
    // nobody, and so rolls back.
    EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::RolledBack);
    EXPECT_EQ(test::start_current(root), "0.1.6");
  }
}

// An administrator's install, as another user meets it: refused before anything is fetched,
// as such. (Root writes everywhere, so the user is another one.)
TEST_F(InstallTest, AnAdministratorsInstallIsRefusedToAnotherUserAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be an administrator and then another user";
  // In the fast style the child is forked from this process and goes on with the fixture as it
  // stands, so it sees the same temp folder and layout.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Lets the other user reach and read the install, so that the refusal comes from the missing
  // write permission and not from a path that cannot be entered.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The group is changed first, since after setuid the process may no longer do so. Exit code 3
  // means the user could not be switched, 1 a wrong answer, 0 the expected refusal. _Exit ends the
  // child without running exit handlers inherited from the test process.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        const auto session = InstallSession::begin(layout);
        const bool refused = !session && session.error().block == InstallBlock::ReadOnly;
        std::_Exit(install_block(layout) == InstallBlock::ReadOnly && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // No `.lock` here, unlike after other refusals: the session was refused before it could create
  // one.
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{"0.1.6"}));
  EXPECT_EQ(test::start_current(root), "0.1.6");
}

// An install the user cannot write (an administrator's prefix) is refused before anything
// is fetched, as such; a first install below a writable folder is not.
TEST_F(InstallTest, AnInstallTheUserCannotWriteIsRefusedAsSuch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  // Neither `fresh` nor `below` exists, so the answer depends on the nearest folder that does,
  // which is writable.
  EXPECT_EQ(install_block(Layout{dir.path() / "fresh/below"}), std::nullopt);
  // Both have to be writable: `current` is swapped in the root, and new version folders are made
  // in `versions`. Either one locked is enough to refuse.
  for (const fs::path& locked : {root, root / "versions"}) {
    SCOPED_TRACE(locked.string());
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(install_block(layout), InstallBlock::ReadOnly);
    const auto session = InstallSession::begin(layout);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().block, InstallBlock::ReadOnly);
    fs::permissions(locked, fs::perms::owner_all);
  }
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(install_block(Layout{dir.path() / "fresh"}), InstallBlock::ReadOnly);
  // Given back so that the temp folder can be emptied: entries cannot be removed from a folder
  // without write permission.
  fs::permissions(dir.path(), fs::perms::owner_all);
}

TEST_F(InstallTest, OneInstallAtATime) {
  // Has to stay alive through the test, since the lock lasts as long as the session. It counts
  // within one process too, as both sessions here belong to the same one.
  auto first = InstallSession::begin(layout);
  ASSERT_TRUE(first);
  const auto second = InstallSession::begin(layout);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "install: another install is running");
  EXPECT_TRUE(fs::is_directory(first->download_file().parent_path()));
  // The download folder is for its owner alone (0700), while a placed version folder is 0755.
  EXPECT_EQ(fs::status(first->download_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(InstallTest, AFolderPlacedButNeverSwappedIsReplaced) {
  // `current` does not name this folder, so it is replaced whole instead of blocking the install
  // or being mixed with the new files.
  test::write_file(root / "versions/0.2.0/bin/brisel-work-desktop", "half of an earlier try");
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(test::start_current(root), "0.2.0");
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
}

TEST_F(InstallTest, TheCurrentVersionInstalledAgainStaysAsItIs) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  // An archive with different contents under the current version's number. The install reports
  // success, but the program still answers 0.2.0, so the folder in use was not replaced.
  ASSERT_TRUE(install({test::program_entry("other")}, "0.2.0"));
  EXPECT_EQ(test::start_current(root), "0.2.0");
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
}

TEST_F(InstallTest, OnlyCurrentAndTheOneBeforeItStay) {
  // Older versions and a folder placed by an install that never swapped.
  for (const char* old : {"0.1.0", "0.1.5", "0.9.0"})
    test::write_file(root / "versions" / old / "bin/brisel-work-desktop", "#!/bin/sh\necho old\n");
  // 0.9.0 goes although it is the highest number: what stays is decided by what `current` names
  // and named before, not by comparing versions. The next install moves the pair on by one, so
  // 0.1.6 goes and 0.2.0 becomes the previous version.
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
  ASSERT_TRUE(install(test::good_entries("0.3.0"), "0.3.0"));
  EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.2.0", "0.3.0"}));
  EXPECT_EQ(test::start_current(root), "0.3.0");
}

TEST_F(InstallTest, ANewVersionIsOnTrialUntilItsFirstStartGetsThrough) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  // The install records the trial as not yet started. The version's own launch marks it started,
  // and confirming removes it; a launch or a confirmation for another version does neither.
  const auto trial = read_trial(layout);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->version, "0.2.0");
  EXPECT_EQ(trial->previous, "0.1.6");
  EXPECT_FALSE(trial->started);
  // Another version's launch leaves the trial alone.
  EXPECT_EQ(begin_launch(layout, "0.1.6").outcome, TrialAtLaunch::None);
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::Started);
  EXPECT_FALSE(confirm_first_start(layout, "0.1.6"));
  EXPECT_TRUE(confirm_first_start(layout, "0.2.0"));
  EXPECT_EQ(read_trial(layout), std::nullopt);
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::None);
  EXPECT_EQ(test::current_target(root), "versions/0.2.0");
  EXPECT_EQ(take_rollback_note(layout), std::nullopt);
}

TEST_F(InstallTest, AFirstStartThatNeverGotThroughIsRolledBackAtTheNextLaunch) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  // The returned lock is dropped at once, which stands for a launch that ended without confirming.
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::Started);
  // No mark; the next launch of the same version:
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::RolledBack);
  EXPECT_EQ(test::current_target(root), "versions/0.1.6");
  EXPECT_EQ(test::start_current(root), "0.1.6");
  EXPECT_EQ(read_trial(layout), std::nullopt);
  // The note names the version that failed, not the one gone back to. Taking it removes it.
  EXPECT_EQ(take_rollback_note(layout), "0.2.0");
  EXPECT_EQ(take_rollback_note(layout), std::nullopt);  // told once
  EXPECT_EQ(begin_launch(layout, "0.1.6").outcome, TrialAtLaunch::None);
}

// The launch running a first start holds the trial's lock until its mark: a second launch
// meanwhile (a link opened, the icon clicked twice) finds it running and changes nothing.
// Once that launch has ended without its mark (a crash, a kill, an error), the next one
// rolls back.
TEST_F(InstallTest, ATrialRunningNowIsNeverTakenForAFailedOne) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  // Kept in a variable, unlike in the tests above, because the lock lives in the result: as long
  // as it is held, the trial counts as running.
  auto first = begin_launch(layout, "0.2.0");
  ASSERT_EQ(first.outcome, TrialAtLaunch::Started);
  ASSERT_TRUE(first.lock);
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::Running);
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::Running);
  EXPECT_EQ(test::current_target(root), "versions/0.2.0");
  ASSERT_TRUE(read_trial(layout));
  EXPECT_TRUE(read_trial(layout)->started);

  first.lock.reset();  // that launch ended before its mark
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::RolledBack);
  EXPECT_EQ(test::start_current(root), "0.1.6");

  // Another process's lock counts the same: a child holds it, then dies.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_TRUE(install(test::good_entries("0.3.0"), "0.3.0"));
  // The child leaves through _Exit, so no destructor gives the lock back; it goes with the
  // process. The started mark stays on disk, and the next launch reads the two together as a
  // failed start.
  EXPECT_EXIT(
      {
        auto held = begin_launch(layout, "0.3.0");
        std::_Exit(held.outcome == TrialAtLaunch::Started ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(begin_launch(layout, "0.3.0").outcome, TrialAtLaunch::RolledBack);
}

// A launch that finds its version on trial while the install lock is taken (another launch
// rolling it back) waits for the lock, then gives way to what `current` names then.
TEST_F(InstallTest, ALaunchDuringARollbackWaitsThenStartsWhatCurrentNames) {
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  ASSERT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::Started);
  // In an optional so that the session can be ended in the middle of the test. The outer value is
  // always set; `*holder` tells whether the session began.
  auto holder = std::make_optional(InstallSession::begin(layout));
  ASSERT_TRUE(*holder);
  // std::launch::async forces a real thread. A deferred call would not run until get(), and
  // wait_for would report deferred instead of timeout.
  auto waiting = std::async(std::launch::async, [this] { return begin_launch(layout, "0.2.0").outcome; });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The rollback the lock's holder makes.
  fs::remove(root / "current");
  fs::create_directory_symlink("versions/0.1.6", root / "current");
  // This file is the trial's record. All three changes are made before the lock is let go, so the
  // waiting launch finds the finished rollback and not a part of it.
  fs::remove(root / ".first-start");
  holder.reset();
  EXPECT_EQ(waiting.get(), TrialAtLaunch::Moved);
  // A lock held for longer than the launch waits changes nothing this time.
  ASSERT_TRUE(install(test::good_entries("0.3.0"), "0.3.0"));
  ASSERT_EQ(begin_launch(layout, "0.3.0").outcome, TrialAtLaunch::Started);
  auto long_holder = InstallSession::begin(layout);
  ASSERT_TRUE(long_holder);
  // With the wait cut to 100 ms the launch gives up on the lock. It reports None and leaves the
  // started trial for a later launch to judge, instead of rolling back without the lock.
  EXPECT_EQ(begin_launch(layout, "0.3.0", std::chrono::milliseconds(100)).outcome, TrialAtLaunch::None);
  EXPECT_EQ(test::current_target(root), "versions/0.3.0");
}

// What an interrupted install left (a download, a staging folder, a folder moved aside) goes
// at the next launch; never while an install runs, whose folders they are.
TEST_F(InstallTest, AnInterruptedInstallsLeftoversGoAtTheNextLaunch) {
  const std::vector<std::string> leftovers = {".download-a1b2c3", ".staging-d4e5f6", ".retired-g7h8i9"};
  for (const auto& name : leftovers) test::write_file(root / "versions" / name / "update.tar.gz", "part");
  {
    auto running = InstallSession::begin(layout);
    ASSERT_TRUE(running);
    // Written again once the session is running, so the check below depends on what the launch
    // does with them, whatever begin did with the first ones.
    for (const auto& name : leftovers) test::write_file(root / "versions" / name / "update.tar.gz", "part");
    (void)begin_launch(layout, "0.1.6");
    for (const auto& name : leftovers) EXPECT_TRUE(fs::exists(root / "versions" / name)) << name;
  }
  (void)begin_launch(layout, "0.1.6");
  expect_old_version_intact();
}

TEST_F(InstallTest, WithNothingToGoBackToTheTrialEnds) {
  const fs::path fresh = dir.path() / "fresh";
  layout = Layout{fresh};
  ASSERT_TRUE(install(test::good_entries("0.2.0"), "0.2.0"));
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::Started);
  // A second launch after an unconfirmed start would roll back, but a first install has no
  // previous version. The trial is dropped instead, and the only version there is keeps starting.
  EXPECT_EQ(begin_launch(layout, "0.2.0").outcome, TrialAtLaunch::None);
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
              // SIGKILL cannot be caught, so no destructor or handler tidies up. If the stage is
              // never reached, the child exits with 0 and the death test fails.
              if (at == stage) std::raise(SIGKILL);
            });
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Killed where asked: the staging folder, or the placed folder, is still there.
    const auto left = test::version_folder_names(root);
    // The two stages leave different traces: after Unpacked there is one staging folder and no
    // versions/0.2.0; after Placed it is the other way round.
    EXPECT_EQ(std::ranges::count_if(left, [](const std::string& n) { return n.starts_with(".staging-"); }),
              stage == InstallStage::Unpacked ? 1 : 0);
    EXPECT_EQ(fs::exists(root / "versions/0.2.0"), stage == InstallStage::Placed);
    EXPECT_EQ(test::current_target(root), "versions/0.1.6");
    EXPECT_EQ(test::start_current(root), "0.1.6");
    EXPECT_EQ(current_version(layout), "0.1.6");

    // Uses the archive written before the kill. That it succeeds also shows that the dead process
    // no longer holds the install lock.
    ASSERT_TRUE(install_file("0.2.0"));
    EXPECT_EQ(test::start_current(root), "0.2.0");
    EXPECT_EQ(test::version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
    // Back to the old version for the next stage.
    fs::remove_all(root);
    test::install_old_version(root, "0.1.6");
  }
}

TEST(InstallLayout, CurrentIsReadAsTheLinkItIsWhateverItsSpelling) {
  TempDir dir;
  const Layout layout{dir.path()};
  EXPECT_EQ(current_version(layout), std::nullopt);
  EXPECT_EQ(read_current(layout).kind, CurrentKind::Missing);
  // Only `versions` is made, never versions/0.2.0, so the links dangle. The version is read from
  // where a link points, without needing the folder to exist.
  fs::create_directories(dir.path() / "versions");
  fs::create_directory_symlink(dir.path(), dir.path() / "alias");
  const std::string here = dir.path().string();
  // The path through "alias/.." has to be followed on disk, not shortened as text. With the folder
  // at /t/x, /t/x/alias/../x/versions/0.2.0 shortens to /t/x/x/versions/0.2.0, which is elsewhere;
  // followed, alias leads to /t/x, ".." to /t, and x back to the folder. The refused ones lead
  // outside `versions`, name `versions` itself, go a level too deep or do not name a version.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"versions/0.2.0", "0.2.0"},
      {"versions/0.2.0/", "0.2.0"},
      {"./versions/0.2.0", "0.2.0"},
      {here + "/versions/0.2.0", "0.2.0"},
      {here + "/alias/versions/0.2.0", "0.2.0"},
      {here + "/alias/../" + dir.path().filename().string() + "/versions/0.2.0", "0.2.0"},
      {"/abs/versions/0.2.0", std::nullopt},
      {"elsewhere/0.2.0", std::nullopt},
      {"versions", std::nullopt},
      {"versions/../x", std::nullopt},
      {"versions/.lock", std::nullopt},
      {"versions/0.2.0/bin", std::nullopt},
  };
  for (const auto& [target, version] : cases) {
    // Removes the link itself, not what it points to. In the first round there is none, which
    // fs::remove reports as false and not as an error.
    fs::remove(layout.current_link());
    fs::create_symlink(target, layout.current_link());
    EXPECT_EQ(current_version(layout), version) << target;
    EXPECT_EQ(read_current(layout).kind, version ? CurrentKind::Version : CurrentKind::Unusable) << target;
  }
  // The path goes through `current` unresolved, so it leads to whichever version the link names
  // when it is used.
  EXPECT_EQ(layout.current_program(), dir.path() / "current/bin/brisel-work-desktop");
}

}  // namespace
}  // namespace brisel::updater

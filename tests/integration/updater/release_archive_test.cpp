// The release archive as a first install: unpacked anywhere, its `install` puts the version
// where updates keep it ($XDG_DATA_HOME/com.brisellabs.work/versions/<version>/ and
// `current`), with the launcher beside it, the command on PATH and the desktop entry both
// starting the launcher; an update then installs into that same place.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "integration/updater/update_host.hpp"
#include "support/file_modes.hpp"
#include "updater/updater.hpp"

namespace brisel::test {
namespace {

// The folder's entries by name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The command that runs `install` (or what is given) in a home of its own, nothing of the
// test's XDG settings taken along.
std::string in_home(const fs::path& home) {
  return "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME HOME=" + quoted(home) + " ";
}

std::string exec_line(const fs::path& entry) {
  std::istringstream in(read_file(entry));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Exec=")) return line;
  return {};
}

TEST(ReleaseArchive, ItsInstallPutsTheVersionWhereUpdatesFollowIt) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const fs::path home = host.dir.path() / "my home";  // the entry must quote its Exec
  const fs::path downloads = host.dir.path() / "Down loads";  // a blank in the path
  fs::create_directories(downloads);
  run_command("tar -xzf " + quoted(package / "brisel-work-0.2.0-linux-x86_64.tar.gz") + " -C " + quoted(downloads));
  const fs::path unpacked = downloads / "brisel-work-0.2.0";
  const std::string env = "env -u XDG_DATA_HOME HOME=" + quoted(home) + " ";
  const auto said = run_command(env + quoted(unpacked / "install"));
  EXPECT_NE(said.find("Brisel Work 0.2.0 installed"), std::string::npos) << said;

  const fs::path root = home / ".local/share/com.brisellabs.work";
  EXPECT_EQ(current_target(root), "versions/0.2.0");
  EXPECT_EQ(start_current(root), "0.2.0");
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::read_symlink(home / ".local/bin/brisel_work_desktop"), root / "launcher");
  const fs::path entry = home / ".local/share/applications/com.brisellabs.work.desktop";
  EXPECT_EQ(exec_line(entry), "Exec=\"" + (root / "launcher").string() + "\" %u");
  EXPECT_EQ(run_command("desktop-file-validate " + quoted(entry)), "");
  EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/scalable/apps/com.brisellabs.work.svg"));
  // The command on PATH starts `current`'s program.
  EXPECT_EQ(run_command(env + quoted(home / ".local/bin/brisel_work_desktop")), "0.2.0\n");

  // An update of that install lands in the same place, and the same command starts it.
  host.publish_package("0.3.0");
  auto options = host.options();
  options.install_root = root;
  options.running_version = "0.2.0";
  auto updater = updater::Updater::create(options);
  ASSERT_TRUE(updater);
  const auto offered = updater->check();
  ASSERT_TRUE(offered && *offered);
  ASSERT_TRUE(updater->download_and_install(**offered));
  EXPECT_EQ(run_command(env + quoted(home / ".local/bin/brisel_work_desktop")), "0.3.0\n");

  // Installing an archive again over what is there puts `current` back on it.
  run_command(env + quoted(unpacked / "install"));
  EXPECT_EQ(current_target(root), "versions/0.2.0");
  EXPECT_FALSE(fs::exists(root / ".first-start"));
}

TEST(ReleaseArchive, UnpackedAmongOtherFilesUnderAPermissiveUmaskItInstallsOnlyItsOwnFiles) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const std::string archive = "brisel-work-0.2.0-linux-x86_64.tar.gz";
  const fs::path downloads = host.dir.path() / "Downloads";
  const fs::path home = host.dir.path() / "home";
  fs::create_directories(home);
  write_file(downloads / "report.odt", "a document");
  write_file(downloads / "photo.jpg", std::string(1 << 20, 'p'));
  fs::copy_file(package / archive, downloads / archive);
  const auto before = names_in(downloads);

  run_command("cd " + quoted(downloads) + " && tar -xzf " + archive);
  auto after = names_in(downloads);
  EXPECT_EQ(after.size(), before.size() + 1);
  for (const auto& name : before) after.erase(name);
  ASSERT_EQ(after, std::set<std::string>{"brisel-work-0.2.0"});
  const fs::path unpacked = downloads / "brisel-work-0.2.0";
  // What the person saved into the unpacked folder is theirs, not the version's.
  write_file(unpacked / "notes.txt", "mine");
  write_file(unpacked / "bin" / "helper", "mine too");

  const auto said = run_command("umask 000 && " + in_home(home) + quoted(unpacked / "install"));
  EXPECT_NE(said.find("Brisel Work 0.2.0 installed"), std::string::npos) << said;

  const fs::path root = home / ".local/share/com.brisellabs.work";
  EXPECT_EQ(files_below(root / "versions/0.2.0"),
            (std::set<std::string>{"bin/brisel-web-extensions/libbrisel_navigation_guard.so", "bin/brisel-work-desktop",
                                   "install", "launcher", "share/applications/com.brisellabs.work.desktop",
                                   "share/icons/hicolor/scalable/apps/com.brisellabs.work.svg"}));
  EXPECT_EQ(writable_by_others(home), std::vector<std::string>{});
  for (const auto* base : {".local", ".local/share", ".local/bin"}) EXPECT_EQ(mode_of(home / base), fs::perms::owner_all) << base;
  const auto shared = static_cast<fs::perms>(0644);
  const auto program = static_cast<fs::perms>(0755);
  EXPECT_EQ(mode_of(home / ".local/share/applications/com.brisellabs.work.desktop"), shared);
  EXPECT_EQ(mode_of(home / ".local/share/icons/hicolor/scalable/apps/com.brisellabs.work.svg"), shared);
  EXPECT_EQ(mode_of(root / "launcher"), program);
  EXPECT_EQ(mode_of(root / "versions/0.2.0/bin/brisel-work-desktop"), program);
  EXPECT_EQ(run_command(in_home(home) + quoted(home / ".local/bin/brisel_work_desktop")), "0.2.0\n");
}

TEST(ReleaseArchive, AnArchiveUnpackedOnlyInPartInstallsNothing) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const fs::path home = host.dir.path() / "home";
  fs::create_directories(home);
  run_command("tar -xzf " + quoted(package / "brisel-work-0.2.0-linux-x86_64.tar.gz") + " -C " +
              quoted(host.dir.path()));
  const fs::path unpacked = host.dir.path() / "brisel-work-0.2.0";
  fs::remove(unpacked / "share/icons/hicolor/scalable/apps/com.brisellabs.work.svg");

  const auto said = run_command(in_home(home) + quoted(unpacked / "install") + " 2>&1; echo status=$?");
  EXPECT_NE(said.find("com.brisellabs.work.svg is missing: unpack the whole archive again"), std::string::npos) << said;
  EXPECT_NE(said.find("status=1"), std::string::npos) << said;
  EXPECT_TRUE(fs::is_empty(home));
}

TEST(ReleaseArchive, ItsInstallPutsTheLinkBackWhereAFolderTookCurrentsPlace) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const fs::path home = host.dir.path() / "home";
  const fs::path root = home / ".local/share/com.brisellabs.work";
  write_file(root / "current" / "bin" / "brisel-work-desktop", "a copy a backup restored");
  run_command("tar -xzf " + quoted(package / "brisel-work-0.2.0-linux-x86_64.tar.gz") + " -C " +
              quoted(host.dir.path()));

  const auto said = run_command(in_home(home) + quoted(host.dir.path() / "brisel-work-0.2.0" / "install"));
  EXPECT_NE(said.find("current was a folder, not a link; it is kept as"), std::string::npos) << said;
  EXPECT_EQ(current_target(root), "versions/0.2.0");
  EXPECT_EQ(run_command(in_home(home) + quoted(home / ".local/bin/brisel_work_desktop")), "0.2.0\n");
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with("current.replaced-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(read_file(kept.front() / "current/bin/brisel-work-desktop"), "a copy a backup restored");
}

}  // namespace
}  // namespace brisel::test

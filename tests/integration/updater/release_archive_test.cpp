// The release archive as a first install: unpacked anywhere, its `install` puts the version
// where updates keep it ($XDG_DATA_HOME/com.brisellabs.work/versions/<version>/ and
// `current`), with the launcher beside it, the command on PATH and the desktop entry both
// starting the launcher; an update then installs into that same place.
#include <gtest/gtest.h>

#include <sstream>

#include "integration/updater/update_host.hpp"
#include "updater/updater.hpp"

namespace brisel::test {
namespace {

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
  const fs::path unpacked = host.dir.path() / "Downloads" / "brisel work";  // a blank in the path
  fs::create_directories(unpacked);
  run_command("tar -xzf " + quoted(package / "brisel-work-0.2.0-linux-x86_64.tar.gz") + " -C " + quoted(unpacked));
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

}  // namespace
}  // namespace brisel::test

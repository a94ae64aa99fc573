// The release archive as a first install: unpacked anywhere, its `install` puts the version
// where updates keep it ($XDG_DATA_HOME/com.brisellabs.work/versions/<version>/ and
// `current`), with the launcher beside it, the command on PATH and the desktop entry both
// starting the launcher; an update then installs into that same place.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>

#include "integration/updater/update_host.hpp"
#include "support/file_modes.hpp"
#include "support/polling.hpp"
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

// Every regular file below `folder` with its bytes, by its path.
std::map<fs::path, std::string> contents_below(const fs::path& folder) {
  std::map<fs::path, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink()) out[entry.path()] = read_file(entry.path());
  return out;
}

// Whether GLib loads the entry as the desktops built on it do (a refused Exec program or a
// value that is not UTF-8 leaves none).
bool glib_loads(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return false;
  g_object_unref(info);
  return true;
}

// The release archive of 0.2.0, unpacked into `folder`; its `install`.
fs::path unpack_release(const fs::path& package, const fs::path& folder) {
  fs::create_directories(folder);
  run_command("tar -xzf " + quoted(package / "brisel-work-0.2.0-linux-x86_64.tar.gz") + " -C " + quoted(folder));
  return folder / "brisel-work-0.2.0" / "install";
}

// `install` started from `folder` with this HOME and XDG_DATA_HOME (none when empty).
std::string install_command(const fs::path& install, const fs::path& folder, const fs::path& home,
                            const fs::path& data = {}) {
  return "(cd " + quoted(folder) + " && env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME=" + quoted(home) +
         (data.empty() ? std::string() : " XDG_DATA_HOME=" + quoted(data)) + " sh " + quoted(install) + ") 2>&1";
}

// A process started with this environment and arguments in a process group of its own, as a
// terminal starts a command; not waited for.
pid_t spawn_with(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With the signals a terminal's command gets: a test runner may have left them ignored.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  return failed == 0 ? pid : -1;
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

// Home folders hold what people name folders with. Whatever a piece of the path is (a blank,
// a glob character, a quote, a backslash, a '$', a backquote, a '%', a leading '-', a
// newline), in HOME, in XDG_DATA_HOME or in the folder the archive was unpacked in, every file
// outside the install is there byte for byte afterwards (files named like the words a split
// path falls into lie beside and below), `install` succeeds, and GLib loads and starts the
// entry it wrote. The data folder below HOME, or XDG_DATA_HOME of its own (`own_data`).
void install_whatever_the_paths_hold(bool own_data) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const std::vector<std::string> pieces = {" ", "*", "?", "[", "\"", "'", "\\", "$", "`", "%", "-", "\n"};
  int n = 0;
  for (const auto& piece : pieces) {
    SCOPED_TRACE("piece [" + piece + "]" + (own_data ? " in XDG_DATA_HOME" : " in HOME"));
    const fs::path world = host.dir.path() / ("world-" + std::to_string(n++));
    // The piece inside a name, or leading it.
    const auto name = [&](const std::string& before, const std::string& after) {
      return piece == "-" ? "-" + before + after : before + piece + after;
    };
    const fs::path home = world / name("h", "m");
    const fs::path data = own_data ? world / name("d", "t") / "share" : fs::path();
    const fs::path unpacked_in = world / name("u", "k");
    const fs::path install = unpack_release(package, unpacked_in);
    // What a path split at the piece, or taken as a pattern, would name.
    for (const auto* decoy : {"h", "m", "d", "t", "u", "k", "hxm", "dxt", "h-m", "-"})
      write_file(world / decoy, std::string("decoy ") + decoy);
    for (const auto* below : {"m/.local/share/com.brisellabs.work/launcher", "m/.local/bin/brisel_work_desktop",
                              "t/share/applications/com.brisellabs.work.desktop", "k/brisel-work-0.2.0/install",
                              "hxm/.local/share/applications/com.brisellabs.work.desktop"})
      write_file(world / "below" / below, "below");
    write_file(world / name("h", ""), "beside");
    write_file(world / name("", "m"), "beside");
    write_file(home / "Documents" / name("report", ".odt"), "the person's own");
    write_file(home / ".local/share/other-app/data", "another application's");
    const auto before = contents_below(world);
    const fs::path root = (own_data ? data : home / ".local/share") / "com.brisellabs.work";

    const auto said = run_command(install_command(install, world / "below", home, data));
    EXPECT_NE(said.find("Brisel Work 0.2.0 installed in " + root.string() + "; start it from the applications menu"),
              std::string::npos)
        << said;

    const auto after = contents_below(world);
    for (const auto& [path, bytes] : before) {
      const auto found = after.find(path);
      EXPECT_TRUE(found != after.end() && found->second == bytes) << path;
    }
    EXPECT_EQ(current_target(root), "versions/0.2.0");
    EXPECT_EQ(start_current(root), "0.2.0");
    const fs::path entry = (own_data ? data : home / ".local/share") / "applications/com.brisellabs.work.desktop";
    EXPECT_TRUE(glib_loads(entry)) << read_file(entry);
    EXPECT_EQ(run_command("env HOME=" + quoted(home) + " gio launch " + quoted(entry)), "0.2.0\n") << read_file(entry);
    EXPECT_EQ(run_command("desktop-file-validate " + quoted(entry)), "");
    std::vector<std::string> left;
    for (const auto& file : version_folder_names(root))
      if (file.starts_with(".") && file != ".lock") left.push_back(file);
    for (const auto& file : fs::directory_iterator(root))
      if (file.path().filename().string().starts_with(".install")) left.push_back(file.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

TEST(ReleaseArchive, ItsInstallKeepsToItsOwnFilesWhateverHomeHolds) {
  install_whatever_the_paths_hold(false);
}

TEST(ReleaseArchive, ItsInstallKeepsToItsOwnFilesWhateverTheDataFolderHolds) {
  install_whatever_the_paths_hold(true);
}

// A path that is not UTF-8 cannot stand in a desktop entry. The entry names the command on
// PATH when that path can be written, and otherwise there is none and the person is told
// once what to do; what is written loads.
TEST(ReleaseArchive, APathThatIsNotUtf8GetsAnEntryThatLoadsOrIsToldOnce) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const fs::path install = unpack_release(package, host.dir.path() / "unpacked");
  const std::string latin1 = "caf\xe9";
  struct Case {
    const char* name;
    fs::path home;
    fs::path data;
    bool entry;
  };
  const fs::path top = host.dir.path();
  const std::vector<Case> cases = {
      {"home", top / ("h-" + latin1), {}, false},
      {"data folder", top / "home", top / ("d-" + latin1), true},
      {"home, data folder elsewhere", top / ("h2-" + latin1), top / "data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.home);
    const auto said = run_command(install_command(install, top, c.home, c.data));
    const fs::path data = c.data.empty() ? c.home / ".local/share" : c.data;
    EXPECT_EQ(current_target(data / "com.brisellabs.work"), "versions/0.2.0");
    const fs::path entry = data / "applications/com.brisellabs.work.desktop";
    const std::string told = "a desktop entry holds only UTF-8 text";
    if (c.entry) {
      EXPECT_TRUE(glib_loads(entry)) << read_file(entry);
      EXPECT_EQ(run_command("env HOME=" + quoted(c.home) + " gio launch " + quoted(entry)), "0.2.0\n");
      EXPECT_EQ(said.find(told), std::string::npos) << said;
    } else {
      EXPECT_FALSE(fs::exists(entry));
      const auto at = said.find(told);
      ASSERT_NE(at, std::string::npos) << said;
      EXPECT_EQ(said.find(told, at + 1), std::string::npos) << said;
      EXPECT_NE(said.find("installed in " + (data / "com.brisellabs.work").string() +
                          " without the applications menu entry; start it with " +
                          (c.home / ".local/bin/brisel_work_desktop").string()),
                std::string::npos)
          << said;
    }
  }
}

// Ctrl-C, a closed terminal or a kill while a person reinstalls the version they have (a
// "repair"), between its two renames: the version folder is there afterwards and `current`
// starts it. Sent to the whole command (as a terminal does), the signal ends the rename too,
// and the folder that was there is put back; sent to `install` alone while the rename goes
// through, the earlier folder is put back in the new one's place.
TEST(ReleaseArchive, AReinstallInterruptedBetweenItsRenamesPutsTheVersionBack) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const fs::path install = unpack_release(package, host.dir.path() / "unpacked");
  // A `mv` that stops before the rename that puts the new folder in place, until let go;
  // then it renames, or ends as a `mv` killed by the signal does. Later renames run at once.
  const fs::path shims = host.dir.path() / "shims";
  write_file(shims / "mv",
             "#!/bin/sh\n"
             "[ -e \"$SHIM_DIR/reached\" ] || case \"$*\" in *.staging-*)\n"
             "  echo $PPID >\"$SHIM_DIR/reached\"\n"
             "  read -r how <\"$SHIM_DIR/gate\"\n"
             "  [ \"$how\" = rename ] || exit 130 ;;\n"
             "esac\n"
             "exec /bin/mv \"$@\"\n");
  fs::permissions(shims / "mv", fs::perms::owner_all);
  int n = 0;
  for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
    for (const std::string how : {"stop", "rename"}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + ", " + how);
      const fs::path home = host.dir.path() / ("home " + std::to_string(n++));
      run_command(install_command(install, host.dir.path(), home));
      const fs::path root = home / ".local/share/com.brisellabs.work";
      write_file(root / "versions/0.2.0/mark", "the folder that was there");
      fs::remove(shims / "reached");
      fs::remove(shims / "gate");
      ASSERT_EQ(::mkfifo((shims / "gate").c_str(), 0600), 0);

      const char* path = std::getenv("PATH");
      const pid_t pid =
          spawn_with({"sh", install.string()},
                     {"HOME=" + home.string(), "PATH=" + shims.string() + ":" + (path ? path : "/usr/bin:/bin"),
                      "SHIM_DIR=" + shims.string()});
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(eventually([&] { return !read_file(shims / "reached").empty(); }, std::chrono::seconds(60)));
      EXPECT_EQ(read_file(shims / "reached"), std::to_string(pid) + "\n");
      if (how == "stop") {
        ASSERT_EQ(::kill(-pid, signal), 0);
      } else {
        ASSERT_EQ(::kill(pid, signal), 0);
        write_file(shims / "gate", how + "\n");
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << status;

      EXPECT_EQ(current_target(root), "versions/0.2.0");
      EXPECT_EQ(start_current(root), "0.2.0");
      EXPECT_EQ(read_file(root / "versions/0.2.0/mark"), "the folder that was there");
      EXPECT_TRUE(fs::exists(root / "versions/0.2.0/bin/brisel-web-extensions/libbrisel_navigation_guard.so"));
      EXPECT_EQ(run_command("env HOME=" + quoted(home) + " " + quoted(home / ".local/bin/brisel_work_desktop")),
                "0.2.0\n");
      EXPECT_EQ(version_folder_names(root), (std::vector<std::string>{".lock", "0.2.0"}));
    }
  }
}

// A failure once the new version is in place: before `current` names it, everything goes
// back and the exit status says it failed; after, the install stands, says what it could not
// write, and exits 0. Either way the exit status and `current` agree.
TEST(ReleaseArchive, AFailureAfterTheVersionIsPlacedLeavesTheExitStatusAndCurrentAgreeing) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const fs::path install = unpack_release(package, host.dir.path() / "unpacked");
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> spoil;
    bool installed;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"the applications folder is a file",
       [](const fs::path& data) { write_file(data / "applications", "not a folder"); }, true,
       "without the applications menu entry; start it with "},
      {"the launcher cannot be replaced",
       [](const fs::path& data) { write_file(data / "com.brisellabs.work/launcher/kept", "in the way"); }, false,
       "install: cannot "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = host.dir.path() / ("home-" + std::to_string(n++));
    const fs::path data = home / ".local/share";
    const fs::path root = data / "com.brisellabs.work";
    install_old_version(root, "0.1.6");
    c.spoil(data);
    const auto said = run_command(install_command(install, host.dir.path(), home) + "; echo status=$?");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find(c.installed ? "status=0" : "status=1"), std::string::npos) << said;
    EXPECT_EQ(current_target(root), c.installed ? "versions/0.2.0" : "versions/0.1.6") << said;
    EXPECT_EQ(start_current(root), c.installed ? "0.2.0" : "0.1.6");
    EXPECT_EQ(fs::exists(root / "versions/0.2.0"), c.installed);
    if (!c.installed) {
      EXPECT_EQ(read_file(root / "launcher/kept"), "in the way");
      EXPECT_EQ(version_folder_names(root), (std::vector<std::string>{".lock", "0.1.6"}));
    }
  }
}

// One install at a time, and none while an update holds the install lock: the second is
// refused as an install, with nothing changed; two first installs at once never fail on
// making the same folders.
TEST(ReleaseArchive, ASecondInstallMeanwhileIsRefusedAsAnInstall) {
  UpdateHost host;
  const fs::path package = host.publish_package("0.2.0");
  const fs::path install = unpack_release(package, host.dir.path() / "unpacked");
  const std::string refused = "install: another install of Brisel Work is running; try again when it has finished";
  const fs::path home = host.dir.path() / "home";
  const fs::path root = home / ".local/share/com.brisellabs.work";
  install_old_version(root, "0.1.6");
  const auto said = run_command("flock " + quoted(root / "versions/.lock") + " sh -c " +
                                quoted(fs::path(install_command(install, host.dir.path(), home) + "; echo status=$?")));
  EXPECT_NE(said.find(refused + "\nstatus=1"), std::string::npos) << said;
  EXPECT_EQ(current_target(root), "versions/0.1.6");

  for (int round = 0; round < 4; ++round) {
    const fs::path fresh = host.dir.path() / ("fresh-" + std::to_string(round));
    const std::string one = install_command(install, host.dir.path(), fresh) + " 2>&1";
    const auto both = run_command("(" + one + "; echo status=$?) & (" + one + "; echo status=$?) & wait");
    // Each either installed or was refused as an install.
    EXPECT_EQ(both.find("cannot make"), std::string::npos) << both;
    const auto refusals = both.find(refused) == std::string::npos ? 0 : 1;
    EXPECT_EQ(both.find("status=1") == std::string::npos ? 0 : 1, refusals) << both;
    EXPECT_EQ(current_target(fresh / ".local/share/com.brisellabs.work"), "versions/0.2.0") << both;
  }
}

}  // namespace
}  // namespace brisel::test

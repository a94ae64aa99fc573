// The program as a user installs and starts it, in a fresh home: `cmake --install` of this
// build into a prefix of its own, the installed desktop entry launched as the desktop does
// (gio launch), an update installed from the local service through the status-bar menu
// (clicked over D-Bus as a host clicks), the restart into it, and the next launch of the same
// entry running the new version, which is not offered again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "../platform/status_items.hpp"
#include "../shell/product_harness.hpp"
#include "config/app_context.hpp"
#include "devservice/tls_material.hpp"
#include "support/file_modes.hpp"
#include "support/session.hpp"
#include "support/update_fixtures.hpp"
#include "updater/fetch.hpp"
#include "updater/manifest.hpp"

extern char** environ;

namespace brisel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDevHost = BRISEL_DEV_UPDATE_HOST_DIR;
constexpr std::string_view kAppId = "com.brisellabs.work";

// How a process started with FreshHome::start ended: its exit status, or 128 + the signal
// that ended it; -1 when it did not end in time (it is then killed).
int wait_end(pid_t pid, std::chrono::seconds limit = 60s) {
  int status = 0;
  if (pid <= 0) return -1;
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A home of its own: the XDG folders below it, everything else (display, session bus) from
// the test session.
struct FreshHome {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path prefix = dir.path() / "prefix";
  fs::path root = prefix / "share" / kAppId;  // the install's root
  std::vector<std::string> env;

  FreshHome() {
    fs::create_directories(home);
    const std::vector<std::pair<std::string, fs::path>> own = {
        {"HOME", home},
        {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_STATE_HOME", home / ".local/state"},
        {"XDG_CACHE_HOME", home / ".cache"},
    };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& [name, value] : own) replaced = replaced || entry.starts_with(name + "=");
      if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : own) env.push_back(name + "=" + value.string());
  }

  // Runs a program found on PATH in this home; its exit status, -1 when it did not end in time.
  int run(std::vector<std::string> argv, std::chrono::seconds limit = 60s) const {
    const int ended = wait_end(start(std::move(argv)), limit);
    return ended > 128 ? -1 : ended;
  }

  // Starts a program (found on PATH) in this home without waiting: `changes` are
  // "NAME=value" to set and "NAME" to remove. -1 when it could not start.
  [[nodiscard]] pid_t start(std::vector<std::string> argv, const std::vector<std::string>& changes = {}) const {
    std::vector<std::string> env_copy;
    for (const auto& entry : env) {
      bool changed = false;
      for (const auto& change : changes) {
        const auto name = change.substr(0, change.find('='));
        changed = changed || entry.starts_with(name + "=");
      }
      if (!changed) env_copy.push_back(entry);
    }
    for (const auto& change : changes)
      if (change.find('=') != std::string::npos) env_copy.push_back(change);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
  }

  // The processes whose program lies in the install (the desktop started them, not us).
  [[nodiscard]] std::vector<pid_t> programs() const {
    std::vector<pid_t> out;
    std::error_code ec;
    const auto real_root = fs::canonical(root, ec);
    if (ec) return out;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const auto exe = fs::read_symlink(entry.path() / "exe", link_ec);
      if (!link_ec && exe.string().starts_with(real_root.string() + "/")) out.push_back(std::stoi(name));
    }
    return out;
  }

  [[nodiscard]] std::string diagnostics() const {
    return read_file(home / ".local/state" / kAppId / "desktop-alert-diagnostics.jsonl");
  }
  [[nodiscard]] std::size_t count_event(std::string_view event) const {
    const auto text = diagnostics();
    const std::string needle = "\"event\":\"" + std::string(event) + "\"";
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  [[nodiscard]] std::vector<std::string> launched() const {
    std::vector<std::string> lines;
    std::ifstream in(home / "launched");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ~FreshHome() {
    // Whatever the desktop started from the install ends with the test.
    for (const pid_t pid : programs()) kill(pid, SIGTERM);
    if (!eventually([&] { return programs().empty(); }, 10s))
      for (const pid_t pid : programs()) kill(pid, SIGKILL);
  }
};

std::string exec_line(const fs::path& entry) {
  std::istringstream in(read_file(entry));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Exec=")) return line;
  return {};
}

// The status-bar item of the installed program, and its menu.
struct InstalledItem {
  const FreshHome& home;
  StatusItems bus;

  [[nodiscard]] std::optional<std::string> item() const {
    const auto ours = home.programs();
    for (const auto& item : bus.items()) {
      const auto pid = bus.process_of(item);
      if (pid && std::find(ours.begin(), ours.end(), static_cast<pid_t>(*pid)) != ours.end()) return item;
    }
    return std::nullopt;
  }
  [[nodiscard]] std::optional<DbusMenuNode> entry(const std::string& label) const {
    const auto found = item();
    if (!found) return std::nullopt;
    const auto menu = bus.layout(*found);
    if (!menu) return std::nullopt;
    const auto id = StatusItems::id_of(*menu, label);
    if (!id) return std::nullopt;
    std::function<std::optional<DbusMenuNode>(const std::vector<DbusMenuNode>&)> find =
        [&](const std::vector<DbusMenuNode>& nodes) -> std::optional<DbusMenuNode> {
      for (const auto& n : nodes) {
        if (n.id == *id) return n;
        if (auto inner = find(n.children)) return inner;
      }
      return std::nullopt;
    };
    return find(*menu);
  }
  // Waits for the entry to be there and enabled, then clicks it.
  [[nodiscard]] bool click_when_enabled(const std::string& label) const {
    std::optional<DbusMenuNode> found;
    if (!eventually(
            [&] {
              found = entry(label);
              return found && found->enabled;
            },
            60s))
      return false;
    const auto at = item();
    return at && bus.click(*at, found->id);
  }
};

TEST(InstalledUpdate, TheEntryOfAFreshInstallStartsTheVersionAnUpdateInstalled) {
  BRISEL_REQUIRE_TEST_SESSION();
  ASSERT_TRUE(updater::is_https_url(config::app_context().updater.endpoint))
      << "this build's update endpoint is " << config::app_context().updater.endpoint
      << ": configure it as https://127.0.0.1:<API port>/manifests/desktop-updater.json (the dev presets do)";
  FreshHome h;

  // The README's install command.
  run_command("cmake --install " + quoted(BRISEL_BUILD_DIR) + " --prefix " + quoted(h.prefix));
  const fs::path entry = h.prefix / "share/applications" / (std::string(kAppId) + ".desktop");
  ASSERT_EQ(exec_line(entry), "Exec=" + (h.root / "launcher").string() + " %u");
  EXPECT_EQ(current_target(h.root), "versions/" + std::string(config::kAppVersion));

  // The update host: the local service on the build's ports, HTTPS with the build's dev CA.
  auto service = start_service_at_build_ports(60s, [](devservice::Options& o) {
    o.api_also_tls = true;
    o.tls_material = devservice::read_tls_material(kDevHost);
  });
  // 0.2.0's program says it ran, then runs the installed program of the version before it
  // (so its updater is the real one, in the same install).
  const fs::path wrapper = h.dir.path() / "program" / "brisel_work_desktop";
  write_file(wrapper, "#!/bin/sh\n"
                      "[ \"$*\" = --version ] || echo \"0.2.0 $*\" >>\"$HOME/launched\"\n"
                      "exec \"$(dirname \"$(readlink -f \"$0\")\")/../../" +
                          std::string(config::kAppVersion) + "/bin/brisel-work-desktop\" \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::string target(updater::build_target());
  const std::string archive = "brisel-work-0.2.0-" + target + ".tar.gz";
  const fs::path out = h.dir.path() / "updates";
  run_command(quoted(fs::path(BRISEL_SOURCE_DIR) / "scripts/package") + " --version 0.2.0 --key " +
              quoted(kDevHost / "dev.key") + " --pubkey " + quoted(kDevHost / "dev.pub") +
              " --base-url https://127.0.0.1:" + std::to_string(service->api_port()) + "/releases --target " + target +
              " --out " + quoted(out) + " --any-program-version --program " + quoted(wrapper));
  service->serve_file("/releases/" + archive, read_file(out / archive), "application/gzip");
  service->serve_file("/manifests/desktop-updater.json", read_file(out / "desktop-updater.json"), "application/json");

  // An install from before this build's launcher: the program puts its own in place.
  const auto launcher_source = read_file(fs::path(BRISEL_SOURCE_DIR) / "data" / "launcher");
  write_file(h.root / "launcher", launcher_source + "# an older launcher\n");

  // The desktop starts the entry.
  ASSERT_EQ(h.run({"gio", "launch", entry.string()}), 0);
  InstalledItem menu{h, {}};
  ASSERT_TRUE(menu.click_when_enabled("Check for Updates..."));
  EXPECT_EQ(read_file(h.root / "launcher"), launcher_source);
  ASSERT_TRUE(menu.click_when_enabled("Install Update 0.2.0..."));

  // Installed into the install it runs from, then restarted through the launcher into 0.2.0.
  ASSERT_TRUE(eventually([&] { return !h.launched().empty(); }, 60s)) << h.diagnostics();
  EXPECT_EQ(h.launched(), std::vector<std::string>{"0.2.0 "});
  EXPECT_EQ(current_target(h.root), "versions/0.2.0");

  // The restarted program (its log is its own): up to date, and what it writes starts the
  // launcher too.
  ASSERT_TRUE(eventually([&] { return h.count_event("app.started") == 1 && h.count_event("updater.installed") == 0; },
                         60s))
      << h.diagnostics();
  ASSERT_TRUE(menu.click_when_enabled("Check for Updates..."));
  ASSERT_TRUE(eventually([&] { return h.count_event("updater.current") == 1; }, 60s)) << h.diagnostics();
  EXPECT_EQ(service->requests_to("GET", "/releases/" + archive).size(), 1U);
  EXPECT_EQ(service->requests_to("GET", "/manifests/desktop-updater.json").size(), 3U);
  ASSERT_TRUE(menu.click_when_enabled("Start at Login"));
  const fs::path autostart = h.home / ".config/autostart" / (std::string(kAppId) + ".desktop");
  ASSERT_TRUE(eventually([&] { return fs::exists(autostart); }));
  EXPECT_EQ(exec_line(autostart), "Exec=" + fs::canonical(h.root / "launcher").string());
  const fs::path user_entry = h.home / ".local/share/applications" / (std::string(kAppId) + ".desktop");
  EXPECT_EQ(exec_line(user_entry), "Exec=" + fs::canonical(h.root / "launcher").string() + " %u");

  ASSERT_TRUE(menu.click_when_enabled("Quit Brisel Work"));
  ASSERT_TRUE(eventually([&] { return h.programs().empty(); }, 30s));

  // The next launch of the same entry runs the new version.
  ASSERT_EQ(h.run({"gio", "launch", entry.string()}), 0);
  ASSERT_TRUE(eventually([&] { return h.launched().size() == 2; }, 60s));
  EXPECT_EQ(h.launched().back(), "0.2.0 ");
  ASSERT_TRUE(menu.click_when_enabled("Quit Brisel Work"));
  EXPECT_TRUE(eventually([&] { return h.programs().empty(); }, 30s));
  EXPECT_EQ(service->requests_to("GET", "/releases/" + archive).size(), 1U);
}

// The release archive as a person downloads and installs it: unpacked in a folder among
// their own files, its `install` run under a permissive umask in a fresh home, and the
// program started by the command on PATH.
TEST(ArchiveInstall, UnpackedAmongOtherFilesItInstallsOnlyItsOwnAndNothingIsWritableByOthers) {
  BRISEL_REQUIRE_TEST_SESSION();
  FreshHome h;
  h.root = h.home / ".local/share" / kAppId;
  const std::string version(config::kAppVersion);
  const std::string archive = "brisel-work-" + version + "-" + std::string(updater::build_target()) + ".tar.gz";

  // The build's own program, which must say it is the version packaged.
  const fs::path out = h.dir.path() / "dist";
  run_command(quoted(fs::path(BRISEL_SOURCE_DIR) / "scripts/package") + " --version " + version + " --key " +
              quoted(kDevHost / "dev.key") + " --base-url https://updates.example/releases --target " +
              std::string(updater::build_target()) + " --out " + quoted(out) + " --program " +
              quoted(fs::path(BRISEL_BUILD_DIR) / "src" / "brisel_work_desktop"));
  const fs::path downloads = h.home / "Downloads";
  write_file(downloads / "report.odt", "a document");
  write_file(downloads / "photo.jpg", std::string(1 << 20, 'p'));
  fs::copy_file(out / archive, downloads / archive);
  const auto before = files_below(downloads);

  run_command("cd " + quoted(downloads) + " && tar -xzf " + quoted(fs::path(archive)));
  const fs::path unpacked = downloads / ("brisel-work-" + version);
  std::set<std::string> added;
  for (const auto& entry : fs::directory_iterator(downloads))
    if (!before.contains(entry.path().filename().string())) added.insert(entry.path().filename().string());
  EXPECT_EQ(added, std::set<std::string>{unpacked.filename().string()});
  const auto version_files = files_below(unpacked);
  write_file(unpacked / "notes.txt", "saved here by the person");

  ASSERT_EQ(h.run({"sh", "-c", "umask 000 && exec \"$0\"", (unpacked / "install").string()}), 0);
  EXPECT_EQ(files_below(h.root / "versions" / version), version_files);

  // Started as a person starts it, under the same umask: through the command on PATH.
  ASSERT_EQ(h.run({"sh", "-c", "umask 000 && \"$0\" >/dev/null 2>&1 &",
                   (h.home / ".local/bin/brisel_work_desktop").string()}),
            0);
  const fs::path mimeapps = h.home / ".config/mimeapps.list";
  ASSERT_TRUE(eventually([&] { return h.count_event("app.started") == 1 && fs::exists(mimeapps); }, 60s))
      << h.diagnostics();
  EXPECT_FALSE(h.programs().empty());

  EXPECT_EQ(writable_by_others(h.home), std::vector<std::string>{});
  for (const auto* base : {".local", ".local/share", ".local/state", ".local/bin", ".config"})
    EXPECT_EQ(mode_of(h.home / base), fs::perms::owner_all) << base;
  const auto shared = static_cast<fs::perms>(0644);
  const auto program = static_cast<fs::perms>(0755);
  EXPECT_EQ(mode_of(h.home / ".local/share/applications" / (std::string(kAppId) + ".desktop")), shared);
  EXPECT_EQ(mode_of(h.home / ".local/share/icons/hicolor/scalable/apps" / (std::string(kAppId) + ".svg")), shared);
  EXPECT_EQ(mode_of(mimeapps), shared);
  EXPECT_EQ(mode_of(h.root / "launcher"), program);
  EXPECT_EQ(mode_of(h.root / "versions" / version / "bin/brisel-work-desktop"), program);
}

// This build installed as `cmake --install` installs it, on trial as an update leaves a new
// version, with the version before it (0.0.1, a script that notes how it was started) to go
// back to. No service answers on the build's ports: the program can only show its offline page.
struct InstallOnTrial {
  FreshHome h;
  std::string version{config::kAppVersion};

  InstallOnTrial() {
    run_command("cmake --install " + quoted(BRISEL_BUILD_DIR) + " --prefix " + quoted(h.prefix));
    const fs::path previous = h.root / "versions/0.0.1/bin/brisel-work-desktop";
    write_file(previous, "#!/bin/sh\necho \"0.0.1 $*\" >>\"$HOME/launched\"\n");
    fs::permissions(previous, fs::perms::owner_all);
    write_file(h.root / ".first-start", version + "\n0.0.1\ninstalled\n");
  }

  // The launcher, as the desktop entry starts it, with one argument to follow.
  [[nodiscard]] pid_t launch(const std::vector<std::string>& changes = {}) const {
    return h.start({(h.root / "launcher").string(), "brisel-work://followed"}, changes);
  }
  [[nodiscard]] std::string trial_state() const {
    std::istringstream in(read_file(h.root / ".first-start"));
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);
    return line;
  }
};

// A first start that shows the offline page (no service) and is quit from the menu got
// through: the version stays, the next launch starts it again and nobody is told anything.
TEST(FirstStartTrial, AFirstStartOnTheOfflinePageThatIsQuitIsKept) {
  BRISEL_REQUIRE_TEST_SESSION();
  InstallOnTrial t;
  InstalledItem menu{t.h, {}};
  const pid_t first = t.launch();
  ASSERT_TRUE(eventually([&] { return t.h.count_event("webview.load_failed") > 0; }, 60s)) << t.h.diagnostics();
  EXPECT_EQ(t.trial_state(), "started");
  ASSERT_TRUE(menu.click_when_enabled("Quit Brisel Work"));
  EXPECT_EQ(wait_end(first), 0);
  EXPECT_FALSE(fs::exists(t.h.root / ".first-start"));
  EXPECT_EQ(t.h.count_event("updater.first_start_confirmed"), 1U) << t.h.diagnostics();

  // The next launch's log replaces this one: wait for its own.
  fs::remove(t.h.home / ".local/state" / kAppId / "desktop-alert-diagnostics.jsonl");
  const pid_t again = t.launch();
  ASSERT_TRUE(eventually(
      [&] { return t.h.count_event("app.started") == 1 && t.h.count_event("webview.load_failed") > 0; }, 60s));
  EXPECT_EQ(t.h.count_event("updater.rolled_back"), 0U);
  ASSERT_TRUE(menu.click_when_enabled("Quit Brisel Work"));
  EXPECT_EQ(wait_end(again), 0);
  EXPECT_EQ(current_target(t.h.root), "versions/" + t.version);
  EXPECT_TRUE(t.h.launched().empty());
}

// A first start whose main window never appeared did not get through, however long its loop
// ran and however orderly it quit: the next launch puts the previous version back.
TEST(FirstStartTrial, AFirstStartWhoseWindowNeverAppearedIsRolledBackAfterItsQuit) {
  BRISEL_REQUIRE_TEST_SESSION();
  InstallOnTrial t;
  InstalledItem menu{t.h, {}};
  const pid_t first = t.launch({std::string("LD_PRELOAD=") + BRISEL_TEST_NO_WINDOW});
  ASSERT_TRUE(eventually([&] { return t.h.count_event("updater.first_start_begun") == 1; }, 60s)) << t.h.diagnostics();
  ASSERT_TRUE(menu.click_when_enabled("Quit Brisel Work"));
  EXPECT_EQ(wait_end(first), 0);
  EXPECT_EQ(t.h.count_event("updater.first_start_confirmed"), 0U) << t.h.diagnostics();
  EXPECT_EQ(t.trial_state(), "started");

  EXPECT_EQ(wait_end(t.launch()), 0);
  EXPECT_EQ(t.h.launched(), std::vector<std::string>{"0.0.1 brisel-work://followed"});
  EXPECT_EQ(current_target(t.h.root), "versions/0.0.1");
  EXPECT_EQ(read_file(t.h.root / ".rolled-back"), t.version + "\n");
}

// A first start that ends before its mark, with an error before any window (no display) or
// by a crash while its window is set up, is rolled back by the next launch before it builds
// anything: with the crash still in place, that launch never reaches a window, and starts the
// previous version with the same arguments.
TEST(FirstStartTrial, AFirstStartThatFailedIsRolledBackByTheNextLaunchBeforeAnyWindow) {
  BRISEL_REQUIRE_TEST_SESSION();
  struct Case {
    const char* name;
    std::vector<std::string> first;  // how the first start is made to fail
    std::vector<std::string> next;   // and the launch after it
    bool ran_setup;                  // the failing start got as far as its log
  };
  const std::string crash = std::string("LD_PRELOAD=") + BRISEL_TEST_CRASH_WINDOW;
  const std::vector<Case> cases = {
      {"an error before the window", {"DISPLAY", "WAYLAND_DISPLAY"}, {}, false},
      {"a crash in the window's set-up", {crash}, {crash}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOnTrial t;
    const int failed = wait_end(t.launch(c.first));
    EXPECT_NE(failed, 0);
    EXPECT_NE(failed, -1);
    EXPECT_EQ(t.trial_state(), "started");
    EXPECT_EQ(t.h.count_event("updater.first_start_begun"), c.ran_setup ? 1U : 0U) << t.h.diagnostics();
    const auto log = t.h.diagnostics();

    EXPECT_EQ(wait_end(t.launch(c.next)), 0);
    EXPECT_EQ(t.h.launched(), std::vector<std::string>{"0.0.1 brisel-work://followed"});
    EXPECT_EQ(current_target(t.h.root), "versions/0.0.1");
    EXPECT_FALSE(fs::exists(t.h.root / ".first-start"));
    EXPECT_EQ(read_file(t.h.root / ".rolled-back"), t.version + "\n");
    EXPECT_EQ(t.h.diagnostics(), log) << "the rolled-back launch built nothing of its own";
  }
}

}  // namespace
}  // namespace brisel::test

// The scripts that give tests a session (tests/session/own-bus, run-in-session): however the
// test ends (it passes, fails, crashes, leaves a daemon of its own behind, or the script is
// stopped under it), nothing they or the test started is left running afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "support/polling.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisel::test::eventually;

constexpr const char* kMarkVariable = "BRISEL_SESSION_SCRIPTS_TEST_MARK";

// The processes (pid and command line) whose environment holds `entry`: everything a script
// started inherits the environment it was given. Zombies show none and are not listed.
std::vector<std::string> processes_with(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const auto name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto environment = brisel::test::read_file(dir.path() / "environ");
    std::string_view rest = environment;
    bool marked = false;
    while (!rest.empty() && !marked) {
      const auto end = rest.find('\0');
      marked = rest.substr(0, end) == entry;
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    if (!marked) continue;
    auto command = brisel::test::read_file(dir.path() / "cmdline");
    for (auto& c : command) c = c == '\0' ? ' ' : c;
    found.push_back(name + ": " + command);
  }
  return found;
}

// A script running a shell command line whose $1 is `folder`, with the mark in its environment.
brisel::test::ChildProcess run_script(const std::vector<std::string>& script, const std::string& command_line,
                                      const fs::path& folder, const std::string& mark) {
  std::vector<std::string> args = script;
  args.insert(args.end(), {"/bin/sh", "-c", command_line, "sh", folder.string()});
  return {std::move(args), {mark}};
}

std::string unique_mark() {
  std::random_device random;
  return std::string(kMarkVariable) + "=" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// How the command under the script ends, and what it leaves behind.
struct Ending {
  const char* name;
  // Run by /bin/sh; $1 is a folder of the test's, where "started" is written once it runs.
  const char* command;
  // How the script is stopped once the command runs: 0 when it is left to end by itself.
  int stop_signal;
  // The script's wait status, as ctest sees it.
  bool (*expected)(int status);
};

bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A daemon of the test's own, in the background (as a test's private bus is), that the test
// never stops.
#define LEAVES_A_BUS "dbus-daemon --session --nofork --nopidfile --address=unix:tmpdir=\"$1\" >/dev/null 2>&1 & "

const Ending kEndings[] = {
    {"PassesLeavingADaemon", LEAVES_A_BUS "touch \"$1/started\"; exit 0", 0,
     [](int s) { return exited_with(s, 0); }},
    {"FailsLeavingADaemon", LEAVES_A_BUS "touch \"$1/started\"; exit 3", 0, [](int s) { return exited_with(s, 3); }},
    // Killed outright, as a crash that no handler sees (and no core file left in the build).
    {"CrashesLeavingADaemon", LEAVES_A_BUS "touch \"$1/started\"; kill -KILL $$", 0,
     [](int s) { return exited_with(s, 128 + SIGKILL); }},
    {"IsInterruptedWithADaemonRunning", LEAVES_A_BUS "touch \"$1/started\"; sleep 300", SIGTERM,
     [](int s) { return exited_with(s, 128 + SIGTERM); }},
    // No trap sees a SIGKILL: the services and the command go with the script all the same.
    {"IsKilled", "touch \"$1/started\"; exec sleep 300", SIGKILL,
     [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL; }},
};

struct ScriptCase {
  const char* name;
  std::vector<std::string> script;
  const Ending& ending;
};

class SessionScriptEnds : public testing::TestWithParam<ScriptCase> {};

TEST_P(SessionScriptEnds, LeaveNothingRunning) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto& script_case = GetParam();
  const auto& ending = script_case.ending;
  brisel::test::TempDir dir;
  const auto mark = unique_mark();
  auto script = run_script(script_case.script, ending.command, dir.path(), mark);
  if (ending.stop_signal != 0) {
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path() / "started"); }, 60s));
    ASSERT_EQ(::kill(script.pid(), ending.stop_signal), 0);
  }
  const auto status = script.status(60s);
  ASSERT_TRUE(status) << "the script did not end";
  EXPECT_TRUE(ending.expected(*status)) << "wait status " << *status;
  EXPECT_TRUE(fs::exists(dir.path() / "started")) << "the command never ran";
  // Once the script has ended, nothing it or its command started runs: the one kill nothing
  // can handle, SIGKILL, takes a moment to reach the processes it leaves behind.
  const auto limit = ending.stop_signal == SIGKILL ? 5s : 0s;
  EXPECT_TRUE(eventually([&] { return processes_with(mark).empty(); }, limit))
      << testing::PrintToString(processes_with(mark));
}

// own-bus in every way a test ends; the whole session (slower to start) in the two that used to
// leave a test's daemon behind.
const std::vector<ScriptCase> kCases = [] {
  std::vector<ScriptCase> cases;
  for (const auto& ending : kEndings) cases.push_back({"OwnBus", {BRISEL_OWN_BUS, "--"}, ending});
  for (const auto& ending : kEndings)
    if (std::string_view(ending.name).starts_with("Crashes") || std::string_view(ending.name).starts_with("IsKilled"))
      cases.push_back({"RunInSession", {BRISEL_RUN_IN_SESSION, "--"}, ending});
  return cases;
}();

INSTANTIATE_TEST_SUITE_P(Table, SessionScriptEnds, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ScriptCase>& param_info) {
                           return std::string(param_info.param.name) + "_" + param_info.param.ending.name;
                         });

}  // namespace

// A null sink of the test program's own on the session's sound server, the default output
// of everything the program and its children play, for as long as the program runs.
//
// Tests that measure what is played (and, above all, that nothing plays any more) cannot
// share one sink: another program's chime would be heard in their recording. With a sink per
// program they run side by side. The sound server is the test session's; the sink is chosen
// the way a user's environment chooses one for a program, so the product's code still
// plays to "the default device": libpulse reads PULSE_SINK, PipeWire's own clients (pw-play)
// read PIPEWIRE_NODE.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brisel::test {

// Runs a command line without a shell; its standard output, or none when it failed.
inline std::optional<std::string> run_for_output(std::initializer_list<std::string> argv) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

class OwnSink final : public ::testing::Environment {
 public:
  // Set in the environment once made: child programs of a test play to their parent's sink
  // and leave it in place.
  static constexpr const char* kMarker = "BRISEL_TEST_OWN_SINK";

  void SetUp() override {
    if (std::getenv("BRISEL_TEST_SESSION") == nullptr || std::getenv(kMarker) != nullptr) return;
    // Not the process id alone: the ids come round again within one run of the suite, and the
    // sound server takes a second sink of a name it has (a program killed before its tear-down
    // leaves its sink), so the sounds of this one could go to the other one's.
    const std::string name = "brisel_null_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}());
    // The session's sound server may refuse modules for a moment under load ("Not supported").
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!module_ && std::chrono::steady_clock::now() < deadline) {
      if (auto index = run_for_output({"pactl", "load-module", "module-null-sink", "sink_name=" + name})) {
        module_ = index->substr(0, index->find_first_of("\r\n"));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!module_) FAIL() << "the session's sound server made no sink for this program";
    while (!listed(name)) {
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "sink " << name << " never appeared";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::setenv("PULSE_SINK", name.c_str(), 1);
    ::setenv("PIPEWIRE_NODE", name.c_str(), 1);
    ::setenv("BRISEL_TEST_SINK", name.c_str(), 1);
    ::setenv(kMarker, name.c_str(), 1);
  }

  void TearDown() override {
    if (module_) (void)run_for_output({"pactl", "unload-module", *module_});
  }

 private:
  static bool listed(const std::string& name) {
    const auto sinks = run_for_output({"pactl", "list", "short", "sinks"});
    return sinks && sinks->find("\t" + name + "\t") != std::string::npos;
  }

  std::optional<std::string> module_;
};

// Every test program that includes this gets its sink before its first test.
inline ::testing::Environment* const kOwnSink = ::testing::AddGlobalTestEnvironment(new OwnSink);

}  // namespace brisel::test

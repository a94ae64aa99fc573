// A private D-Bus daemon for tests that need a bus of their own: one with nothing on it, or
// one on which the test plays a system service.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtk_harness.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace brisel::test {

// A program started for the length of a test, its standard error discarded and, when a
// file is named, its descriptor 3 writing to that file; ended with SIGTERM and reaped, and
// with the test process if that ends first.
class SpawnedProcess {
 public:
  explicit SpawnedProcess(std::vector<std::string> program, const std::filesystem::path& fd3_file = {}) {
    auto argv = dying_with_this_process(std::move(program));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!fd3_file.empty())
      posix_spawn_file_actions_addopen(&actions, 3, fd3_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool started() const noexcept { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// A private dbus-daemon with an empty service folder; stopped by the destructor. It listens
// in `dir`, or on `socket` when one is named: an address known before the bus is there.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir, const std::filesystem::path& socket = {})
      : address_file_(dir / "address"), daemon_(start(dir, socket, address_file_), address_file_) {}

  // The bus address once the daemon has written it.
  [[nodiscard]] std::string address() const {
    std::string text;
    wait_for(
        [&] {
          std::ifstream in(address_file_);
          text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          return !text.empty() && text.back() == '\n';  // written whole
        });
    return text.empty() ? text : text.substr(0, text.find('\n'));
  }

 private:
  static std::vector<std::string> start(const std::filesystem::path& dir, const std::filesystem::path& socket,
                                        const std::filesystem::path& address_file) {
    std::filesystem::create_directories(dir / "services");
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>"
                          << (socket.empty() ? "unix:dir=" + dir.string() : "unix:path=" + socket.string())
                          << "</listen><auth>EXTERNAL</auth><servicedir>" << (dir / "services").string()
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::filesystem::remove(address_file);
    return {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"};
  }

  std::filesystem::path address_file_;
  SpawnedProcess daemon_;
};

}  // namespace brisel::test

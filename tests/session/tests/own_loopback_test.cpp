// The launcher that gives each test using the build's service ports a loopback of its own
// (tests/session/own_loopback.cpp): programs under it hold the same port side by side, and
// where no namespace can be made they take turns on the shared loopback instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "support/child_test.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisel::test::eventually;
using brisel::test::never_within;

constexpr const char* kPortVariable = "BRISEL_OWN_LOOPBACK_TEST_PORT";
constexpr const char* kDirVariable = "BRISEL_OWN_LOOPBACK_TEST_DIR";
constexpr const char* kNameVariable = "BRISEL_OWN_LOOPBACK_TEST_NAME";

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Listens on 127.0.0.1:port (0: a free port); the port, or none when it is taken.
  std::optional<std::uint16_t> listen_on(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0)
      return std::nullopt;
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return ntohs(address.sin_port);
  }

  // Connects to 127.0.0.1:port: the loopback carries traffic, not only holds addresses.
  bool connect_to(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

 private:
  int fd_;
};

// A port that was free on the shared loopback a moment ago.
std::uint16_t free_port() {
  Socket probe;
  return probe.listen_on(0).value_or(0);
}

bool can_make_own_loopback() {
  const std::string command = std::string(BRISEL_OWN_LOOPBACK) + " --probe";
  return std::system(command.c_str()) == 0;
}

std::vector<std::string> holds_the_port() {
  return {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=OwnLoopbackChild.HoldsThePort"};
}

// The launcher running `program`, with `extra` in its environment.
class Launched : public brisel::test::ChildProcess {
 public:
  Launched(const fs::path& lock_file, const std::vector<std::string>& extra,
           const std::vector<std::string>& program = holds_the_port())
      : ChildProcess(arguments(lock_file, program), extra) {}

 private:
  static std::vector<std::string> arguments(const fs::path& lock_file, const std::vector<std::string>& program) {
    std::vector<std::string> args = {BRISEL_OWN_LOOPBACK, lock_file.string()};
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }
};

std::vector<std::string> child_env(std::uint16_t port, const fs::path& dir, const std::string& name) {
  return {std::string(kPortVariable) + "=" + std::to_string(port), std::string(kDirVariable) + "=" + dir.string(),
          std::string(kNameVariable) + "=" + name};
}

bool passed(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == brisel::test::kChildTestPassed;
}

void release(const fs::path& dir) {
  std::ofstream(dir / "release") << "go";
}

TEST(OwnLoopback, ProgramsHoldTheSamePortSideBySideAndBesideTheSharedLoopback) {
  if (!can_make_own_loopback())
    GTEST_SKIP() << "no network namespace can be made here; the launcher takes turns instead";
  brisel::test::TempDir dir;
  Socket shared;
  const auto port = shared.listen_on(0);
  ASSERT_TRUE(port);
  Launched first(dir.path() / "lock", child_env(*port, dir.path(), "first"));
  Launched second(dir.path() / "lock", child_env(*port, dir.path(), "second"));
  EXPECT_TRUE(eventually(
      [&] {
        return (fs::exists(dir.path() / "first.bound") && fs::exists(dir.path() / "second.bound")) || first.ended() ||
               second.ended();
      },
      30s));
  EXPECT_TRUE(fs::exists(dir.path() / "first.bound") && fs::exists(dir.path() / "second.bound"))
      << "refused: " << fs::exists(dir.path() / "first.refused") << fs::exists(dir.path() / "second.refused");
  release(dir.path());
  EXPECT_TRUE(passed(first.status()));
  EXPECT_TRUE(passed(second.status()));
}

// Where no loopback of its own can be made: two programs of one build on the same port of the
// shared loopback, the first of them holding it already, the second started after it.
class OwnLoopbackShared : public testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_NE(port_, 0);
    first_.emplace(dir_.path() / "lock", env("first"));
    ASSERT_TRUE(eventually([&] { return bound("first"); }, 30s));
    second_.emplace(dir_.path() / "lock", env("second"));
  }

  std::vector<std::string> env(const std::string& name) const {
    auto out = child_env(port_, dir_.path(), name);
    out.push_back("BRISEL_TEST_SHARED_LOOPBACK=1");
    return out;
  }
  bool bound(const std::string& name) const { return fs::exists(dir_.path() / (name + ".bound")); }

  brisel::test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<Launched> first_;
  std::optional<Launched> second_;
};

TEST_F(OwnLoopbackShared, ProgramsTakeTurns) {
  // Had it started beside the first, it would have found the port taken and ended.
  EXPECT_TRUE(never_within([&] { return bound("second") || second_->ended(); }, 500ms));
  release(dir_.path());
  EXPECT_TRUE(passed(first_->status()));
  EXPECT_TRUE(passed(second_->status()));
  EXPECT_TRUE(bound("second"));
}

// ctest ends a test past its time-out by killing the launcher alone: its program must not
// stay on the port, and the next program gets its turn.
TEST_F(OwnLoopbackShared, ALauncherKilledTakesItsProgramAlongAndLetsTheNextOneOn) {
  ASSERT_EQ(::kill(first_->pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return bound("second") || second_->ended(); }, 30s));
  EXPECT_TRUE(bound("second")) << "second refused the port: " << fs::exists(dir_.path() / "second.refused");
  release(dir_.path());
  EXPECT_TRUE(passed(second_->status()));
}

// The program's own end is what the launcher reports, in both ways of running it.
TEST(OwnLoopback, EndsAsItsProgramEnded) {
  brisel::test::TempDir dir;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared loopback" : "own loopback if it can");
    std::vector<std::string> env;
    if (shared) env.push_back("BRISEL_TEST_SHARED_LOOPBACK=1");
    Launched exits(dir.path() / "lock", env, {"/bin/sh", "-c", "exit 3"});
    const auto exited = exits.status();
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 3) << *exited;
    Launched killed(dir.path() / "lock", env, {"/bin/sh", "-c", "kill -TERM $$"});
    const auto signalled = killed.status();
    ASSERT_TRUE(signalled);
    EXPECT_TRUE(WIFSIGNALED(*signalled) && WTERMSIG(*signalled) == SIGTERM) << *signalled;
  }
}

// Run only under the launcher, by the tests above: holds the port until told to let go.
TEST(OwnLoopbackChild, HoldsThePort) {
  const char* port_text = std::getenv(kPortVariable);
  const char* dir_text = std::getenv(kDirVariable);
  const char* name = std::getenv(kNameVariable);
  ASSERT_TRUE(port_text && dir_text && name);
  const fs::path dir = dir_text;
  const auto port = static_cast<std::uint16_t>(std::atoi(port_text));
  Socket socket;
  if (!socket.listen_on(port)) {
    std::ofstream(dir / (std::string(name) + ".refused")) << "taken";
    FAIL() << "port " << port_text << " taken";
  }
  Socket client;
  ASSERT_TRUE(client.connect_to(port)) << "no loopback: " << std::strerror(errno);
  std::ofstream(dir / (std::string(name) + ".bound")) << "bound";
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "release"); }, 60s));
  brisel::test::end_child_test();
}

}  // namespace

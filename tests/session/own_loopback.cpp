// Runs a test program on a loopback of its own, so that tests which run the local service on
// the build's ports (the product connects to the ports it was built with) can run side by
// side. The program and everything it starts get a network namespace of their own with
// nothing in it but an "lo" that is up; everything else a test reaches in the private
// session is a path socket (the session bus, PipeWire, the X server's /tmp/.X11-unix
// socket, the Wayland socket), which a network namespace does not hide.
//
//   brisel_test_own_loopback LOCK_FILE PROGRAM [ARGS...]
//   brisel_test_own_loopback --probe      exit status 0 when a loopback of its own can be made
//
// Where no namespace can be made (no CAP_SYS_ADMIN, e.g. not root) or
// BRISEL_TEST_SHARED_LOOPBACK=1 asks for the machine's own loopback (to reach a test's
// service from outside while debugging it), the program runs on the shared loopback under
// an exclusive flock(2) on LOCK_FILE, so that such programs of one build never overlap; ctest
// then also gives their tests the "service_ports" lock (see brisel_test_suite), so they wait
// in line there instead of in a slot of their own against their time-outs.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool shared_loopback_asked() {
  const char* value = std::getenv("BRISEL_TEST_SHARED_LOOPBACK");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

bool bring_up_loopback() {
  const Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0;
}

// Moves this process into a new network namespace with its loopback up. On failure the
// process is left in (or put back into) the namespace it started in.
bool enter_own_loopback() {
  if (shared_loopback_asked()) return false;
  const Fd original(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (::unshare(CLONE_NEWNET) != 0) return false;
  if (bring_up_loopback()) return true;
  const int error = errno;
  // A namespace without a working loopback is worse than none: the tests would fail on it.
  if (original.get() < 0 || ::setns(original.get(), CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "own loopback: cannot bring up lo (%s) nor return to the shared one\n", std::strerror(error));
    std::exit(125);
  }
  return false;
}

volatile sig_atomic_t g_child = 0;

// Keeps the lock (a copy of the launcher's open lock file: flock(2) holds while any copy is
// open) until `program` has ended, in a process of its own that is no child of the launcher.
// ctest ends a test past its time-out by killing the launcher; its program, killed along by its
// parent-death signal, takes a moment to end and let go of its ports, and the next program in
// line must not start before it has. The keeper ends with the program, so nothing it holds
// outlives it (a lingering helper of the program would otherwise hold the lock for every later
// test).
void keep_lock_while_running(pid_t program, int go) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  if (pidfd < 0) return;  // an old kernel: the lock goes with the launcher, as it did
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() != 0) ::_exit(0);  // the keeper is the grandchild, adopted when this ends
    ::close(go);  // a launcher gone before the go must read as the end of it, so no copy here
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &ignore, nullptr);
    // Not the test's output: ctest reads it until every copy is closed.
    const int null = ::open("/dev/null", O_RDWR);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(pidfd);
  if (middle > 0)
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void forward_signal(int signal) {
  if (g_child > 0) ::kill(g_child, signal);
}

// Runs the program as a child while holding the lock, so the lock goes with the program and
// not with whatever the program leaves behind. Returns as the child did.
[[noreturn]] void run_under_lock(const char* lock_file, char** argv) {
  const Fd lock(::open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) {
    std::fprintf(stderr, "own loopback: cannot open %s: %s\n", lock_file, std::strerror(errno));
    std::exit(125);
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "own loopback: cannot lock %s: %s\n", lock_file, std::strerror(errno));
      std::exit(125);
    }
  }
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &forward, nullptr);

  // The program waits for a byte on this socket pair: it must not take a port before the keeper
  // holds the lock for it, or a launcher killed in between lets the next program on while
  // this one still holds the port.
  int go[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) {
    std::perror("own loopback: socketpair");
    std::exit(125);
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("own loopback: fork");
    std::exit(125);
  }
  if (child == 0) {
    // ctest ends a test that runs past its time-out by killing this process alone: the
    // program must not run on past it, on ports that the next test then finds taken.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    // Forwarded signals end the wait below too.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &plain, nullptr);
    ::close(go[1]);
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(125);  // the launcher is gone
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "own loopback: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(go[0]);
  g_child = child;
  keep_lock_while_running(child, go[1]);
  // A program already gone (killed) is found by the wait below.
  while (::send(go[1], "g", 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(go[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("own loopback: waitpid");
      std::exit(125);
    }
  }
  if (WIFSIGNALED(status)) {
    // Ended the way the program ended, so ctest reports the same signal; the program's core
    // (if any) is the one that matters, not this process's.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--probe") return enter_own_loopback() ? 0 : 1;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LOCK_FILE PROGRAM [ARGS...] | --probe\n", argv[0]);
    return 2;
  }
  if (enter_own_loopback()) {
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "own loopback: cannot run %s: %s\n", argv[2], std::strerror(errno));
    return 127;
  }
  run_under_lock(argv[1], argv + 2);
}

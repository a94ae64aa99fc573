// What became of the processes and threads a test started, read from /proc: every direct
// child of this process (so a test can prove none was left running or unreaped), the
// names of its threads and how often the threads of one name were woken; and a search
// path that finds a test's own programs first.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brisel::test {

struct ChildInfo {
  int pid = 0;
  char state = '?';  // 'Z' for a zombie
  std::string name;
};

inline std::vector<ChildInfo> direct_children() {
  std::vector<ChildInfo> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const int self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.push_back({std::atoi(pid.c_str()), state, line.substr(open + 1, close - open - 1)});
  }
  ::closedir(proc);
  return out;
}

// `argv` made to end with this test process, however the process ends (a crash, an X I/O
// error or a SIGKILL skip every destructor): the program gets SIGTERM then, so a daemon a test
// starts for itself (a bus, a keyring) never outlives it. Through setpriv(1), so that
// posix_spawn can start it. The signal comes when the thread that started it ends: start it
// from the test's own thread.
inline std::vector<std::string> dying_with_this_process(std::vector<std::string> argv) {
  static const bool available = std::filesystem::exists("/usr/bin/setpriv");
  if (available) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"});
  return argv;
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// PATH with a folder in front for as long as the object lives.
class PathInFront {
 public:
  explicit PathInFront(const std::filesystem::path& folder) {
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "";
    const std::string front = folder.string() + (saved_.empty() ? "" : ":" + saved_);
    ::setenv("PATH", front.c_str(), 1);
  }
  PathInFront(const PathInFront&) = delete;
  PathInFront& operator=(const PathInFront&) = delete;
  ~PathInFront() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// The context switches (voluntary and not) of this process's threads of that name so far:
// a thread asleep on a wait without a deadline adds none.
inline unsigned long long thread_switches(const std::string& name) {
  unsigned long long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return total;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace brisel::test

// Runs the application and its baselines against the local service, round after round and
// interleaved (each round measures every program once, in turn, alone), then the realtime
// link, the call window and the micro-benchmarks, and prints one table: each figure's median
// over the rounds with the lowest and highest round, its ratio to the baselines round by round,
// the goal and a verdict. Runs inside a desktop session with a Secret Service
// (tests/session/run-in-session); bench/run starts it there.
//
//   brisel_bench --app PATH --bare PATH [--chromium PATH | --no-chromium] [--micro PATH]...
//                [--rounds N] [--idle-seconds N] [--tick-seconds N] [--scroll-seconds N]
//                [--starts N] [--settle-seconds N] [--work DIR] [--smaps DIR]
//                [--link PATH [--frames N] [--wake-rounds N]] [--call PATH [--calls N]]
//                [--candidates | --candidate KEY...]
//   brisel_bench --programs-only [--micro PATH]... [--link PATH ...] [--call PATH ...]
//
// The baselines: a bare GTK window with one web view on the same page and the same policy
// (bench/bare_window.c), and where Debian's chromium is installed its app window on the
// same page at the same size. A program measured alone owns its shared libraries' pages, so
// its PSS does not move with whatever else maps them; RSS and USS are shown beside it.
//
// CPU and scheduler switches of a process tree come from `perf stat` wrapped around the
// program: it counts every thread and every helper process, those that ended included. The
// main process's own figures are sampled from /proc every 100 ms, so a thread that ended
// between two samples loses at most its last 100 ms.
//
// The wheel row turns the mouse wheel through the X server (XTest) over the window, at a
// person's rate (20 notches a second), down and up a long page; the X server's CPU is counted
// beside the tree's, since what a program sends it to draw is part of its cost.
//
// --candidates measures the wheel and the page-driven step on the bare window in each
// rendering configuration WebKitGTK offers without a GPU, instead of the table; --candidate
// KEY (repeated) only those (their keys are printed with the table).
//
// --smaps DIR keeps the memory maps (/proc/PID/smaps) of every process of the first round.
//
// --programs-only runs only the measuring programs given (the realtime link, the call window,
// the micro-benchmarks), without the application and its baselines: CI runs the two halves
// as tests of their own, side by side, to show that each works.
//
// The application signs in from the login keyring with a refresh token the service issued,
// on a fresh profile of its own; the web application signs every visitor in as the demo user,
// so all programs show the same home page, signed in, and that page reports its load.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/keyring_store.hpp"
#include "auth/secure_store.hpp"
#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "devservice/service.hpp"
#include "figures.hpp"
#include "support/json.hpp"
#include "support/url.hpp"
#include "x_session.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brisel::bench::Memory;
using brisel::bench::shown;
using brisel::bench::Spread;
using brisel::bench::spread_of;
using brisel::bench::verdict_of;
using brisel::bench::XSession;

// The main window's size, which every program under measurement is given.
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 860;

struct Settings {
  fs::path app;
  fs::path bare;
  std::optional<fs::path> chromium;
  bool chromium_off = false;
  std::vector<fs::path> micro;
  int rounds = 3;
  int idle_seconds = 10;
  int tick_seconds = 5;
  int scroll_seconds = 20;
  int starts = 3;
  int settle_seconds = 3;
  fs::path work = fs::temp_directory_path() / ("brisel-bench-" + std::to_string(::getpid()));
  fs::path link;
  fs::path call;
  int frames = 1000;
  int wake_rounds = 5;
  int calls = 100;
  bool candidates = false;
  std::set<std::string> only;  // the candidates to measure, by key; all without
  std::optional<fs::path> smaps;
  bool programs_only = false;
};

// ---- what the kernel says about a process -----------------------------------------------

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The number after "Name:" in a /proc file of "Name: value" lines; 0 when absent.
unsigned long long proc_field(const std::string& text, std::string_view name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

std::string proc_path(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const auto text = read_text(proc_path(pid, "stat"));
  const auto close = text.rfind(')');  // the name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat stat;
  rest >> stat.state >> stat.ppid;
  if (!rest) return std::nullopt;
  return stat;
}

// The kernel's name of the process (its executable's, cut to 15 characters).
std::string process_name(pid_t pid) {
  auto name = read_text(proc_path(pid, "comm"));
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name.empty() ? std::string("?") : name;
}

bool alive(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// The process and every live descendant (the web, network and sandbox helper processes).
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const pid_t pid : all_pids())
    if (const auto stat = proc_stat(pid); stat && alive(pid)) children.emplace(stat->ppid, pid);
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

Memory memory_of(pid_t pid) {
  auto memory = brisel::bench::memory_of_rollup(read_text(proc_path(pid, "smaps_rollup")));
  memory.pss /= 1024;
  memory.rss /= 1024;
  memory.uss /= 1024;
  return memory;
}

// CPU time and context switches of each thread of a process, by thread id. Per-thread
// figures have nanosecond resolution where the process-wide tick counts have 10 ms.
struct ThreadActivity {
  double cpu_seconds = 0;
  double switches = 0;
};
using Activity = std::map<std::string, ThreadActivity>;

Activity activity(pid_t pid) {
  Activity threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc_path(pid, "task"), ec)) {
    std::istringstream schedstat(read_text(task.path() / "schedstat"));
    unsigned long long ns = 0;
    if (!(schedstat >> ns)) continue;  // ended while read
    const auto status = read_text(task.path() / "status");
    threads[task.path().filename().string()] = {static_cast<double>(ns) / 1e9,
                                                static_cast<double>(proc_field(status, "voluntary_ctxt_switches") +
                                                                    proc_field(status, "nonvoluntary_ctxt_switches"))};
  }
  return threads;
}

// The threads of one process read every 100 ms from a thread of its own: each thread's last
// reading is kept, so one that ends during the window still counts (all but its last 100 ms).
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), first_(activity(pid)), last_(first_) {
    worker_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(100ms);
        for (auto& [tid, now] : activity(pid_)) last_[tid] = now;
      }
    });
  }
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;
  ~ThreadSampler() { finish(); }

  // What every thread seen did since the start (all of it for threads started since).
  ThreadActivity finish() {
    if (worker_.joinable()) {
      stop_ = true;
      worker_.join();
      for (auto& [tid, now] : activity(pid_)) last_[tid] = now;
    }
    ThreadActivity total;
    for (const auto& [tid, now] : last_) {
      const auto then = first_.find(tid);
      const ThreadActivity start = then == first_.end() ? ThreadActivity{} : then->second;
      total.cpu_seconds += std::max(0.0, now.cpu_seconds - start.cpu_seconds);
      total.switches += std::max(0.0, now.switches - start.switches);
    }
    return total;
  }

 private:
  pid_t pid_;
  Activity first_;
  Activity last_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// ---- the programs under measurement -------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> a = argv;
  std::vector<std::string> e = env;
  std::vector<char*> args;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (auto& s : e) vars.push_back(s.data());
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Their chatter would break up the table.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process: an inherited listening socket of the local service would
  // outlive it in a helper process and keep the next service from its port.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a child for up to `limit`; true once it is reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One program, optionally under `perf stat -I`: perf then counts the whole tree from its
// exec on, and the counts of any window are the sum of the intervals that fall in it.
class Program {
 public:
  static constexpr int kIntervalMs = 100;

  Program(std::vector<std::string> argv, std::vector<std::string> env, std::optional<fs::path> perf_out) {
    started_ = Clock::now();
    if (perf_out) {
      perf_out_ = *perf_out;
      std::vector<std::string> wrapped = {"perf",
                                          "stat",
                                          "-x,",
                                          "-I",
                                          std::to_string(kIntervalMs),
                                          "-e",
                                          "task-clock,context-switches",
                                          "-o",
                                          perf_out_->string(),
                                          "--"};
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      outer_ = spawn(wrapped, env);
      // The program is perf's one child.
      const auto deadline = Clock::now() + 10s;
      while (outer_ > 0 && pid_ <= 0 && Clock::now() < deadline) {
        for (const pid_t pid : all_pids())
          if (const auto stat = proc_stat(pid); stat && stat->ppid == outer_) pid_ = pid;
        if (pid_ <= 0) std::this_thread::sleep_for(5ms);
      }
    } else {
      outer_ = spawn(argv, env);
      pid_ = outer_;
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { stop(); }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] Clock::time_point started() const noexcept { return started_; }

  // CPU seconds and switches of the whole tree between two moments, from perf's intervals.
  [[nodiscard]] std::optional<ThreadActivity> tree_between(Clock::time_point from, Clock::time_point to) const {
    if (!perf_out_) return std::nullopt;
    const double begin = std::chrono::duration<double>(from - started_).count();
    const double end = std::chrono::duration<double>(to - started_).count();
    std::istringstream lines(read_text(*perf_out_));
    std::string line;
    ThreadActivity total;
    bool any = false;
    while (std::getline(lines, line)) {
      // time,value,unit,event,...: the interval that ends at `time`.
      const auto comma = line.find(',');
      if (line.empty() || line.front() == '#' || comma == std::string::npos) continue;
      const double at = std::strtod(line.c_str(), nullptr);
      if (at <= begin || at > end + kIntervalMs / 2000.0) continue;
      const auto counters = brisel::bench::perf_counters(line.substr(comma + 1));
      if (!counters) continue;
      any = true;
      if (const auto it = counters->find("task-clock"); it != counters->end()) total.cpu_seconds += it->second / 1000;
      if (const auto it = counters->find("context-switches"); it != counters->end()) total.switches += it->second;
    }
    if (!any) return std::nullopt;
    return total;
  }

  // SIGTERM, then SIGKILL after 10 s; returns once the process and what it started are gone,
  // so that the next start is the only copy (the application is a single instance).
  void stop() {
    if (outer_ <= 0) return;
    const auto tree = pid_ > 0 ? process_tree(pid_) : std::vector<pid_t>{};
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (outer_ != pid_ && pid_ <= 0) ::kill(outer_, SIGTERM);
    if (!reap(outer_, 10s)) {
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      ::kill(outer_, SIGKILL);
      reap(outer_, 10s);
    }
    const auto helpers_deadline = Clock::now() + 10s;
    for (const pid_t helper : tree) {
      while (helper != pid_ && alive(helper) && Clock::now() < helpers_deadline) std::this_thread::sleep_for(20ms);
      if (helper != pid_ && alive(helper)) ::kill(helper, SIGKILL);
    }
    outer_ = -1;
    pid_ = -1;
  }

 private:
  pid_t outer_ = -1;  // perf, or the program itself
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::optional<fs::path> perf_out_;
};

// CPU of processes that outlive the window (the X server), by `perf stat -p` over it.
class PerfWindow {
 public:
  PerfWindow(const std::vector<pid_t>& pids, int seconds, const fs::path& out) : out_(out) {
    std::string list;
    for (const pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
    pid_ = spawn({"perf", "stat", "-x,", "-e", "task-clock,context-switches", "-p", list, "-o", out.string(), "--",
                  "sleep", std::to_string(seconds)},
                 {});
  }
  PerfWindow(const PerfWindow&) = delete;
  PerfWindow& operator=(const PerfWindow&) = delete;
  ~PerfWindow() {
    if (pid_ > 0 && !reap(pid_, 0ms)) {
      ::kill(pid_, SIGKILL);
      reap(pid_, 5s);
    }
  }

  std::optional<ThreadActivity> finish() {
    if (pid_ <= 0 || !reap(pid_, 60s)) return std::nullopt;
    pid_ = -1;
    const auto counters = brisel::bench::perf_counters(read_text(out_));
    if (!counters) return std::nullopt;
    ThreadActivity total;
    if (const auto it = counters->find("task-clock"); it != counters->end()) total.cpu_seconds = it->second / 1000;
    if (const auto it = counters->find("context-switches"); it != counters->end()) total.switches = it->second;
    return total;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// Which threads of a tree wake: `perf record` of sched:sched_switch on its processes over a
// window (threads they start meanwhile included), read back by `perf script`. None where
// perf may not trace the scheduler (an unprivileged run): the table then leaves it out.
class SchedRecord {
 public:
  SchedRecord(const std::vector<pid_t>& pids, int seconds, fs::path out) : out_(std::move(out)) {
    std::string list;
    for (const pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
    pid_ = spawn({"perf", "record", "-q", "-e", "sched:sched_switch", "-p", list, "-o", out_.string(), "--", "sleep",
                  std::to_string(seconds)},
                 {});
  }
  SchedRecord(const SchedRecord&) = delete;
  SchedRecord& operator=(const SchedRecord&) = delete;
  ~SchedRecord() {
    if (pid_ > 0 && !reap(pid_, 0ms)) {
      ::kill(pid_, SIGKILL);
      reap(pid_, 5s);
    }
  }

  std::optional<std::string> finish() {
    if (pid_ <= 0 || !reap(pid_, 60s)) return std::nullopt;
    pid_ = -1;
    const auto text = fs::path(out_.string() + ".txt");
    const std::string command =
        "perf script -i '" + out_.string() + "' -F pid,tid,comm >'" + text.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return read_text(text);
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// The X server of this session: a sibling of this process (run-in-session starts both).
std::optional<pid_t> x_server() {
  const auto self = proc_stat(::getpid());
  if (!self) return std::nullopt;
  for (const pid_t pid : all_pids()) {
    const auto stat = proc_stat(pid);
    const auto name = process_name(pid);
    if (stat && stat->ppid == self->ppid && (name == "Xvfb" || name == "Xorg" || name == "X")) return pid;
  }
  return std::nullopt;
}

// ---- the run --------------------------------------------------------------------------------

struct Failure {
  std::string text;
};

// Progress goes to standard error, so that standard output holds the table alone.
void progress(const std::string& text) {
  std::fprintf(stderr, "bench: %s\n", text.c_str());
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double load_average() {
  double load = 0;
  std::istringstream(read_text("/proc/loadavg")) >> load;
  return load;
}

// A program the table measures: how to start it, and what it is.
struct Column {
  std::string name;
  std::string key;  // "app", "bare", "chromium", or a candidate's label
  std::function<std::vector<std::string>(const std::string& url)> argv;
  std::vector<std::string> env;  // added to each start's environment
  bool is_app = false;
};

// Each figure's rounds, by column key and figure name.
using Rounds = std::map<std::string, std::map<std::string, std::vector<double>>>;

// A row of the table: the goal, if any, is judged on the app's own rounds ("value"), on its
// ratio to the bare window or to the Chromium window, or on its difference to the bare window.
enum class Judge { None, Value, RatioBare, RatioChromium, DifferenceBare };

struct Line {
  std::vector<std::string> cells;
};

class Bench {
 public:
  explicit Bench(Settings settings) : settings_(std::move(settings)) {
    fs::remove_all(settings_.work);
    fs::create_directories(settings_.work);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    std::error_code ec;
    fs::remove_all(settings_.work, ec);
  }

  int run() {
    load_before_ = load_average();
    const auto config = brisel::AppConfig::resolve();
    const auto port = [](const std::string& url) {
      const auto parsed = brisel::support::parse_url(url);
      return parsed ? parsed->effective_port().value_or(0) : std::uint16_t{0};
    };
    api_port_ = port(config.api_base_url);
    web_port_ = port(config.web_app_url);
    home_url_ = config.web_app_url + "/";
    if (!settings_.programs_only) measure_windows();
    if (!settings_.candidates) {
      if (!settings_.link.empty()) measure_link();
      if (!settings_.call.empty()) measure_calls();
      for (const auto& program : settings_.micro) run_micro(program);
    }
    load_after_ = load_average();
    print_machine();
    print_table();
    return failed_ ? 1 : 0;
  }

 private:
  // The application beside its baselines: start, memory, idle, wheel and page-driven step.
  void measure_windows() {
    if (std::system("perf stat -e task-clock true >/dev/null 2>&1") != 0)
      throw Failure{"perf stat does not run here (Debian's linux-perf; scripts/setup installs it)"};
    if (!x_.usable()) throw Failure{"no X server with the XTest extension on DISPLAY"};
    x_server_ = x_server();
    if (!settings_.chromium_off) {
      if (!settings_.chromium) {
        for (const auto* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
          if (::access(candidate, X_OK) == 0) settings_.chromium = candidate;
      }
    }

    {
      auto service = start_service(false, std::nullopt);
      sign_in_from_keyring(*service);
      // The application's policy, as it chose and recorded it, is given to the bare window.
      start_loaded(*service, app_column(), nullptr)->stop();
      policy_ = recorded_policy();
      columns_ = {app_column(), bare_column("bare window", "bare", policy_, {})};
      if (settings_.chromium) columns_.push_back(chromium_column());
      if (settings_.candidates) {
        columns_ = candidate_columns();
      } else {
        measure_starts(*service);
        measure_at_rest(*service);
      }
    }
    {
      auto service = start_service(true, std::nullopt);
      measure_wheel(*service);
    }
    {
      auto service = start_service(true, std::chrono::seconds(settings_.tick_seconds));
      measure_tick(*service);
    }
  }

  // ---- columns ----

  Column app_column() const {
    return {"application",
            "app",
            [this](const std::string&) { return std::vector<std::string>{settings_.app.string()}; },
            {},
            true};
  }
  Column bare_column(std::string name, std::string key, const std::string& policy, std::vector<std::string> env,
                     std::vector<std::string> extra = {}) const {
    return {std::move(name), std::move(key),
            [this, policy, extra](const std::string& url) {
              std::vector<std::string> argv = {settings_.bare.string(), url, policy};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
            },
            std::move(env), false};
  }
  // Debian's chromium as a user starts an app window; its sandbox refuses to run as root
  // without --no-sandbox, which the table then says.
  Column chromium_column() const {
    return {"Chromium app window",
            "chromium",
            [this](const std::string& url) {
              std::vector<std::string> argv = {settings_.chromium->string()};
              if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
              argv.push_back("--app=" + url);
              argv.push_back("--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight));
              argv.emplace_back("--window-position=0,0");
              argv.push_back("--user-data-dir=" + (settings_.work / "chromium-profile").string());
              argv.emplace_back("--no-first-run");
              argv.emplace_back("--no-default-browser-check");
              argv.emplace_back("--password-store=basic");
              return argv;
            },
            {},
            false};
  }

  // The rendering configurations WebKitGTK 2.50 offers without a GPU, on the bare window.
  std::vector<Column> candidate_columns() const {
    const auto threads = [](int n) { return "WEBKIT_SKIA_CPU_PAINTING_THREADS=" + std::to_string(n); };
    std::vector<Column> c;
    c.push_back(bare_column("never (compositing off)", "never", "never", {}));
    c.push_back(bare_column("never, no smooth scrolling", "never-nosmooth", "never", {}, {"no-smooth-scrolling"}));
    c.push_back(bare_column("never, GTK's scrollbars", "never-gtkbars", "never", {}, {"system-scrollbars"}));
    c.push_back(bare_column("never, GTK's classic scrollbars", "never-gtkbars-classic", "never",
                            {"GTK_OVERLAY_SCROLLING=0"}, {"system-scrollbars"}));
    c.push_back(bare_column("never, no smooth scrolling, GTK's classic scrollbars", "never-nosmooth-gtkbars-classic",
                            "never", {"GTK_OVERLAY_SCROLLING=0"}, {"no-smooth-scrolling", "system-scrollbars"}));
    c.push_back(bare_column("always, GL on llvmpipe", "always-gl", "always", {}));
    c.push_back(bare_column("always, CPU raster (Skia), default threads", "always-cpu", "always",
                            {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"}));
    c.push_back(bare_column("always, CPU raster, 1 thread", "always-cpu1", "always",
                            {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", threads(1)}));
    c.push_back(bare_column("always, CPU raster, painted on the main thread", "always-cpu0", "always",
                            {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", threads(0)}));
    c.push_back(bare_column("always, CPU raster, shared-memory buffers", "always-cpu-shm", "always",
                            {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", "WEBKIT_DMABUF_RENDERER_FORCE_SHM=1"}));
    c.push_back(bare_column("always, CPU raster, GTK_OVERLAY_SCROLLING=0", "always-cpu-classic", "always",
                            {"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1", "GTK_OVERLAY_SCROLLING=0"}));
    if (settings_.chromium) c.push_back(chromium_column());
    if (!settings_.only.empty())
      std::erase_if(c, [&](const Column& column) { return !settings_.only.contains(column.key); });
    return c;
  }

  // ---- the service and the programs ----

  std::unique_ptr<brisel::devservice::Service> start_service(bool long_page,
                                                             std::optional<std::chrono::milliseconds> tick) {
    brisel::devservice::Options options;
    options.api_port = api_port_;
    options.web_port = web_port_;
    options.seed_demo = true;
    options.web_auto_sign_in = true;
    options.report_page_loads = true;
    options.long_page = long_page;
    options.page_scroll_tick = tick;
    // One model across the services: the application's refresh token stays valid.
    options.state_file = settings_.work / "service-state.json";
    try {
      return std::make_unique<brisel::devservice::Service>(options);
    } catch (const std::exception& e) {
      throw Failure{std::string("the local service cannot start on the build's ports (is scripts/run running?): ") +
                    e.what()};
    }
  }

  void sign_in_from_keyring(brisel::devservice::Service& service) {
    const auto demo = service.demo_user();
    if (!demo) throw Failure{"the local service has no demo user"};
    brisel::auth::KeyringSecureStore keyring({std::chrono::seconds(10)});
    if (!keyring.store(brisel::auth::kRefreshTokenKey, service.mint_refresh_token(demo->user_id)))
      throw Failure{"no login keyring to sign the application in from"};
  }

  // Each program gets XDG folders of its own (the application's data, desktop entry and web
  // storage live there) and the machine's own rendering: the test session's switches that
  // force compositing off are not passed on.
  std::vector<std::string> environment(const Column& column) const {
    const auto root = settings_.work / column.key;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      if (var.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=") || var.starts_with("LIBGL_ALWAYS_SOFTWARE=") ||
          var.starts_with("XDG_DATA_HOME=") || var.starts_with("XDG_CONFIG_HOME=") ||
          var.starts_with("XDG_CACHE_HOME=") || var.starts_with("XDG_STATE_HOME="))
        continue;
      env.emplace_back(var);
    }
    for (const auto* folder : {"data", "config", "cache", "state"}) fs::create_directories(root / folder);
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (root / "state").string());
    env.insert(env.end(), column.env.begin(), column.env.end());
    return env;
  }

  // Until the home page reports its load; for the application also until it is signed in
  // (it fetched the desktop state with its access token) and its realtime link is up.
  // `elapsed_ms` gets exec -> load.
  std::unique_ptr<Program> start_loaded(brisel::devservice::Service& service, const Column& column, double* elapsed_ms,
                                        std::optional<fs::path> perf_out = std::nullopt) {
    const auto loads = service.requests_to("POST", "/dev/page-loaded").size();
    const auto states = service.requests_to("GET", "/api/v1/me/desktop-state").size();
    const auto sockets = service.ws_connections().size();
    auto program = std::make_unique<Program>(column.argv(home_url_), environment(column), perf_out);
    if (program->pid() <= 0) throw Failure{"cannot start the " + column.name};
    if (!service.wait_for_requests("POST", "/dev/page-loaded", loads + 1, 60000ms))
      throw Failure{"the " + column.name + " did not load the web application"};
    const auto loaded = Clock::now();
    if (column.is_app) {
      if (!service.wait_for_requests("GET", "/api/v1/me/desktop-state", states + 1, 30000ms))
        throw Failure{"the application did not sign in from the keyring"};
      if (!service.requests_to("GET", "/desktop/authorize").empty())
        throw Failure{"the application asked for a new sign-in"};
      // Signed in means connected: the figures are of the application with its link up.
      if (!service.wait_for_ws_connections(sockets + 1, 30000ms))
        throw Failure{"the application did not open its realtime link"};
    }
    if (elapsed_ms != nullptr)
      *elapsed_ms = std::chrono::duration<double, std::milli>(loaded - program->started()).count();
    return program;
  }

  // The policy the application chose and recorded at start.
  std::string recorded_policy() const {
    const auto log = settings_.work / "app/state" / std::string(brisel::config::kBundleIdentifier) /
                     std::string(brisel::DesktopDiagnostics::kFileName);
    std::istringstream lines(read_text(log));
    std::string line;
    while (std::getline(lines, line)) {
      const auto event = brisel::support::json::parse_strict(line);
      if (!event || !event->is_object() || event->value("event", "") != "webview.rendering") continue;
      const auto fields = event->find("fields");
      if (fields != event->end() && fields->is_object() && fields->contains("policy") &&
          (*fields)["policy"].is_string())
        return (*fields)["policy"].get<std::string>();
    }
    throw Failure{"the application recorded no webview.rendering event"};
  }

  // Round r measures the columns starting from a different one each time, so that no
  // program always follows the same other one.
  template <class Each>
  void interleaved(const std::string& what, Each each) {
    for (int round = 0; round < settings_.rounds; ++round) {
      progress(what + ": round " + std::to_string(round + 1) + " of " + std::to_string(settings_.rounds));
      for (std::size_t i = 0; i < columns_.size(); ++i) each(columns_[(i + round) % columns_.size()], round);
    }
  }

  void record(const Column& column, const std::string& figure, double value) {
    rounds_[column.key][figure].push_back(value);
  }

  fs::path perf_file(const Column& column) const { return settings_.work / ("perf-" + column.key + ".txt"); }

  // ---- start, memory, idle ----

  void measure_starts(brisel::devservice::Service& service) {
    // A first start of each warms the disk cache and the profiles; it is not counted.
    progress("start: warming up");
    for (const auto& column : columns_) start_loaded(service, column, nullptr)->stop();
    interleaved("start (" + std::to_string(settings_.starts) + " starts per program per round)",
                [&](const Column& column, int) {
                  std::vector<double> ms;
                  for (int i = 0; i < settings_.starts; ++i) {
                    double elapsed = 0;
                    start_loaded(service, column, &elapsed)->stop();
                    ms.push_back(elapsed);
                  }
                  record(column, "start", spread_of(ms).median);
                });
  }

  void measure_at_rest(brisel::devservice::Service& service) {
    interleaved("memory and idle, " + std::to_string(settings_.idle_seconds) + " s each",
                [&](const Column& column, int round) {
                  auto program = start_loaded(service, column, nullptr, perf_file(column));
                  std::this_thread::sleep_for(std::chrono::seconds(settings_.settle_seconds));
                  const auto tree = process_tree(program->pid());
                  Memory whole;
                  std::map<std::string, Memory> kinds;
                  std::map<int, std::string> kind_of_pid;
                  std::vector<double> web_pss;
                  for (const pid_t pid : tree) {
                    const auto memory = memory_of(pid);
                    whole += memory;
                    const auto kind = brisel::bench::process_kind(pid == program->pid(), process_name(pid),
                                                                  read_text(proc_path(pid, "cmdline")));
                    kind_of_pid[pid] = kind;
                    kinds[kind] += memory;
                    if (kind == "WebKitWebProces") web_pss.push_back(memory.pss);
                    if (round == 0) keep_smaps(column.key, pid);
                  }
                  // The application's second web process, the call window's (running from the
                  // sign-in on), holds a blank page: the smaller of the two.
                  if (web_pss.size() >= 2) record(column, "web.smallest.pss", std::ranges::min(web_pss));
                  record(column, "tree.pss", whole.pss);
                  record(column, "tree.rss", whole.rss);
                  record(column, "tree.uss", whole.uss);
                  for (const auto& [kind, memory] : kinds) {
                    kinds_.insert(kind);
                    record(column, "kind." + kind + ".pss", memory.pss);
                    record(column, "kind." + kind + ".rss", memory.rss);
                    record(column, "kind." + kind + ".uss", memory.uss);
                  }
                  // The main process by mapping: what keeps it above the bare window.
                  std::error_code ec;
                  const auto exe = fs::read_symlink(proc_path(program->pid(), "exe"), ec);
                  for (const auto& [group, memory] :
                       brisel::bench::memory_by_group(read_text(proc_path(program->pid(), "smaps")), exe.string())) {
                    groups_.insert(group);
                    record(column, "group." + group, memory.pss / 1024);
                  }
                  SchedRecord switches(tree, settings_.idle_seconds, settings_.work / ("sched-" + column.key));
                  window(column, *program, settings_.idle_seconds, "idle",
                         [&] { std::this_thread::sleep_for(std::chrono::seconds(settings_.idle_seconds)); });
                  if (const auto script = switches.finish()) {
                    auto& round_threads = thread_rounds_[column.key].emplace_back();
                    for (const auto& [name, counted] : brisel::bench::switches_by_thread(*script, kind_of_pid)) {
                      round_threads[name] = counted.switches / settings_.idle_seconds;
                      auto& most = thread_counts_[name];
                      most = std::max(most, counted.threads);
                    }
                  }
                });
  }

  // One measuring window over a running program: the tree's CPU and switches from perf, the
  // main process's from its threads, the X server's from perf.
  template <class During>
  void window(const Column& column, const Program& program, int seconds, const std::string& prefix, During during) {
    std::optional<PerfWindow> x;
    if (x_server_) x.emplace(std::vector<pid_t>{*x_server_}, seconds, settings_.work / "perf-x.txt");
    ThreadSampler main(program.pid());
    const auto from = Clock::now();
    during();
    const auto to = Clock::now();
    const auto own = main.finish();
    const double elapsed = std::chrono::duration<double>(to - from).count();
    // The interval that holds the window's end is written once it is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * Program::kIntervalMs));
    const auto tree = program.tree_between(from, to);
    if (!tree) throw Failure{"perf counted nothing for the " + column.name};
    record(column, prefix + ".main.cpu", own.cpu_seconds / elapsed * 100);
    record(column, prefix + ".main.switches", own.switches / elapsed);
    record(column, prefix + ".tree.cpu", tree->cpu_seconds / elapsed * 100);
    record(column, prefix + ".tree.switches", tree->switches / elapsed);
    if (x) {
      const auto server = x->finish();
      if (server) {
        record(column, prefix + ".x.cpu", server->cpu_seconds / seconds * 100);
        record(column, prefix + ".tree_x.cpu", (tree->cpu_seconds / elapsed + server->cpu_seconds / seconds) * 100);
      }
    }
  }

  // Once, at rest, of the first round: kept to find where a difference lies.
  void keep_smaps(std::string_view label, pid_t pid) const {
    if (!settings_.smaps) return;
    fs::create_directories(*settings_.smaps);
    const auto file = *settings_.smaps / (std::string(label) + "-" + process_name(pid) + "-" + std::to_string(pid));
    std::ofstream(file) << read_text(proc_path(pid, "smaps"));
  }

  // ---- scrolling ----

  void measure_wheel(brisel::devservice::Service& service) {
    interleaved("wheel, " + std::to_string(settings_.scroll_seconds) + " s each", [&](const Column& column, int) {
      auto program = start_loaded(service, column, nullptr, perf_file(column));
      std::this_thread::sleep_for(std::chrono::seconds(settings_.settle_seconds));
      const auto tree = process_tree(program->pid());
      const auto box = x_.window_of({tree.begin(), tree.end()});
      if (!box) throw Failure{"no window of the " + column.name + " on the X server"};
      x_.move_pointer(box->x + box->width / 2, box->y + box->height / 2);
      window(column, *program, settings_.scroll_seconds, "wheel", [&] {
        // 20 notches a second, down for two seconds, then up for two: a person reading.
        constexpr auto kNotch = 50ms;
        constexpr int kTurn = 40;
        const auto start = Clock::now();
        const int notches = settings_.scroll_seconds * 20;
        for (int i = 0; i < notches; ++i) {
          x_.notch((i / kTurn) % 2 == 0);
          std::this_thread::sleep_until(start + (i + 1) * kNotch);
        }
      });
    });
  }

  void measure_tick(brisel::devservice::Service& service) {
    interleaved("page-driven step every " + std::to_string(settings_.tick_seconds) + " s, " +
                    std::to_string(settings_.idle_seconds) + " s each",
                [&](const Column& column, int) {
                  auto program = start_loaded(service, column, nullptr, perf_file(column));
                  std::this_thread::sleep_for(std::chrono::seconds(settings_.settle_seconds));
                  window(column, *program, settings_.idle_seconds, "tick",
                         [&] { std::this_thread::sleep_for(std::chrono::seconds(settings_.idle_seconds)); });
                });
  }

  // ---- the realtime link, the call window, the micro-benchmarks ----

  // The "figure NAME VALUE" lines of a measuring program's output, or none when it failed.
  std::optional<std::map<std::string, double>> figures_of(const std::string& command, const std::string& what) {
    progress(what);
    const auto out = settings_.work / "figures.txt";
    const auto full = command + " >'" + out.string() + "' 2>&1";
    const bool ok = std::system(full.c_str()) == 0;
    std::map<std::string, double> figures;
    std::istringstream lines(read_text(out));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string tag, name;
      double value = 0;
      if (words >> tag >> name >> value && tag == "figure") figures[name] = value;
    }
    if (ok) return figures;
    std::fprintf(stderr, "bench: %s failed:\n%s", what.c_str(), read_text(out).c_str());
    failed_ = true;
    return std::nullopt;
  }

  // A measuring program run once per round: its figures by name, one value per round.
  std::map<std::string, std::vector<double>> repeated(const std::string& command, const std::string& what) {
    std::map<std::string, std::vector<double>> figures;
    for (int round = 0; round < settings_.rounds; ++round) {
      const auto once = figures_of(command, what + ", round " + std::to_string(round + 1));
      if (!once) continue;
      for (const auto& [name, value] : *once) figures[name].push_back(value);
    }
    return figures;
  }

  static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  // A row outside the columns' rounds: the application's own figure over its rounds.
  void own_row(std::string benchmark, std::string measure, const std::vector<double>& values, int decimals,
               std::optional<double> limit = std::nullopt, std::string unit = "") {
    const auto spread = spread_of(values);
    std::string goal;
    std::string verdict;
    if (limit) {
      goal = "<= " + fixed(*limit, 0) + unit;
      verdict = verdict_of(spread, *limit, unit);
    }
    own_rows_.push_back({std::move(benchmark), std::move(measure), shown(spread, decimals), "", goal, verdict});
  }

  void measure_link() {
    const auto link = quoted(settings_.link);
    const auto frames = std::to_string(settings_.frames);
    auto on_bus = repeated(link + " bus " + frames, "latency: " + frames + " frames to the session bus");
    const auto over = "over " + frames + " frames, ms";
    own_row("latency", "frame pushed -> Notify on the session bus, p50, " + over, on_bus["bus.p50_ms"], 2);
    own_row("latency", "frame pushed -> Notify on the session bus, p99, " + over, on_bus["bus.p99_ms"], 2, 50, " ms");
    const auto rounds = std::to_string(settings_.wake_rounds);
    auto wake = repeated(link + " wake " + rounds, "wake: product timings");
    own_row("wake", "resume after sleep, link up -> new socket open, max of " + rounds + ", ms",
            wake["wake.resume_max_ms"], 0, 2000, " ms");
    own_row("wake", "no resume event, clock jump seen by the watchdog -> new socket, max of " + rounds + ", ms",
            wake["wake.jump_max_ms"], 0);
    own_row("wake", "wake event, link stopped -> new socket open, max of " + rounds + ", ms", wake["wake.event_max_ms"],
            1, 2000, " ms");
    auto throughput = repeated(link + " dispatch " + frames, "throughput: " + frames + " frames");
    const auto& bare = throughput["dispatch.bare_us"];
    // Both in the same run, so the ratio is taken run by run; the bare loop's time moves by
    // several microseconds from run to run, which the spread shows.
    own_row("throughput", "bare Beast read loop per frame, us", bare, 1);
    own_row("throughput", "read, parse, dispatch per frame (to the notification manager), x the bare loop",
            brisel::bench::ratios(throughput["dispatch.handover_us"], bare), 2, 2, "x");
    own_row("throughput", "whole delivery per frame (shown-id store, display, chime, reconcile), x the bare loop",
            brisel::bench::ratios(throughput["dispatch.delivery_us"], bare), 2);
    measure_instructions();
  }

  // Instructions of the parse and dispatch of one frame (the frame's dispatch coroutine and
  // what it calls at once), counted by callgrind: steady from run to run, so a change shows.
  void measure_instructions() {
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
      own_rows_.push_back(
          {"throughput", "instructions per frame, parse + dispatch (callgrind)", "no valgrind", "", "", ""});
      return;
    }
    const int frames = std::min(settings_.frames, 200);
    const auto out = settings_.work / "callgrind.out";
    const auto command = "valgrind --tool=callgrind --callgrind-out-file=" + quoted(out) +
                         " --collect-atstart=no '--toggle-collect=*dispatch_frame*' " + quoted(settings_.link) +
                         " handover " + std::to_string(frames);
    if (!figures_of(command, "instructions: " + std::to_string(frames) + " frames under callgrind")) return;
    unsigned long long total = 0;
    std::istringstream lines(read_text(out));
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with("totals:")) total = std::strtoull(line.c_str() + 7, nullptr, 10);
    own_rows_.push_back({"throughput", "instructions per frame, parse + dispatch (callgrind, Ir; the stable figure)",
                         std::to_string(total / static_cast<unsigned long long>(frames)), "", "", ""});
  }

  void measure_calls() {
    const auto calls = std::to_string(settings_.calls);
    auto figures =
        repeated(quoted(settings_.call) + " " + calls, "calls: " + calls + " ringing frames to the call window");
    own_row("call", "call frame dispatched -> call window mapped, p50 of " + calls + ", ms",
            figures["call.window_p50_ms"], 1);
    own_row("call", "call frame dispatched -> call window mapped, p99 of " + calls + ", ms",
            figures["call.window_p99_ms"], 1, 200, " ms");
    own_row("call", "call frame dispatched -> ringtone started, p99 of " + calls + ", ms", figures["call.ring_p99_ms"],
            1, 200, " ms");
    auto busy = repeated(quoted(settings_.call) + " " + calls + " --busy-main 10",
                         "calls: " + calls + " ringing frames, the main page in a 10 s script");
    own_row("call", "call frame dispatched -> call window mapped, the main page in a 10 s script, p99 of " + calls + ", ms",
            busy["call.busy_main.window_p99_ms"], 1, 200, " ms");
  }

  // A Google Benchmark program: one row per benchmark, the time of one iteration (one run:
  // no goal stands on these).
  void run_micro(const fs::path& program) {
    progress("micro-benchmarks: " + program.filename().string());
    const auto out = settings_.work / (program.filename().string() + ".json");
    const std::string command = "'" + program.string() + "' --benchmark_min_time=" + (short_run() ? "0.01" : "0.5") +
                                " --benchmark_out_format=json --benchmark_out='" + out.string() + "' >/dev/null 2>&1";
    std::optional<brisel::support::json::Json> report;
    if (std::system(command.c_str()) == 0) {
      if (auto parsed = brisel::support::json::parse_strict(read_text(out))) report = std::move(*parsed);
    }
    if (!report || !report->contains("benchmarks")) {
      // The figures measured so far still stand.
      own_rows_.push_back({"micro", program.stem().string(), "failed", "", "", ""});
      failed_ = true;
      return;
    }
    for (const auto& b : (*report)["benchmarks"]) {
      if (b.contains("error_occurred") && b["error_occurred"].get<bool>()) {
        own_rows_.push_back({"micro", program.stem().string() + " " + b.value("name", "?"), "failed", "", "", ""});
        failed_ = true;
        continue;
      }
      own_rows_.push_back({"micro",
                           program.stem().string() + " " + b.value("name", "?") + ", " + b.value("time_unit", "?"),
                           fixed(b.value("real_time", 0.0), 2), "", "", ""});
    }
  }

  [[nodiscard]] bool short_run() const noexcept { return settings_.idle_seconds < 10; }

  // ---- the table ----

  void print_machine() const {
    std::string model = "unknown processor";
    std::istringstream cpu(read_text("/proc/cpuinfo"));
    std::string line;
    while (std::getline(cpu, line))
      if (line.starts_with("model name")) {
        model = line.substr(line.find(':') + 2);
        break;
      }
    utsname uts{};
    ::uname(&uts);
    cpu_set_t set;
    CPU_ZERO(&set);
    const int usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    const auto memory = proc_field(read_text("/proc/meminfo"), "MemTotal");
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::printf("machine: %s, %u cores (%d usable by this run), %.1f GiB, Linux %s; build %s; %s\n", model.c_str(),
                std::thread::hardware_concurrency(), usable, static_cast<double>(memory) / (1024.0 * 1024.0),
                uts.release, BRISEL_BENCH_BUILD_TYPE, date);
    std::printf("load average (1 min): %.2f before the run, %.2f after it\n", load_before_, load_after_);
    std::printf(
        "rounds: %d, every program measured once per round, alone, in turn; figures are the median "
        "(lowest-highest round); ratios are taken round by round\n",
        settings_.rounds);
  }

  const std::vector<double>& of(const std::string& key, const std::string& figure) { return rounds_[key][figure]; }

  bool has_chromium() const {
    return std::ranges::any_of(columns_, [](const Column& c) { return c.key == "chromium"; });
  }

  // A row over the columns' rounds, with the application's ratios to the baselines.
  void row(const std::string& benchmark, const std::string& measure, const std::string& figure, int decimals,
           Judge judge = Judge::None, double limit = 0, const std::string& unit = "") {
    Line line{{benchmark, measure}};
    bool any = false;
    for (const auto& column : columns_) {
      const auto& values = of(column.key, figure);
      any = any || !values.empty();
      line.cells.push_back(shown(spread_of(values), decimals));
    }
    if (!any) return;
    const auto& app = of("app", figure);
    const auto ratio_bare = brisel::bench::ratios(app, of("bare", figure));
    const auto ratio_chromium = brisel::bench::ratios(app, of("chromium", figure));
    const auto difference = brisel::bench::differences(app, of("bare", figure));
    const auto times = [](const std::vector<double>& ratios) {
      return ratios.empty() ? std::string("-") : shown(spread_of(ratios), 2) + "x";
    };
    line.cells.push_back(judge == Judge::DifferenceBare ? shown(spread_of(difference), decimals) : times(ratio_bare));
    if (has_chromium()) line.cells.push_back(times(ratio_chromium));
    std::string goal;
    std::string verdict;
    switch (judge) {
      case Judge::None:
        break;
      case Judge::Value:
        goal = "<= " + fixed(limit, limit < 1 ? 1 : 0) + unit;
        verdict = verdict_of(spread_of(app), limit, unit);
        break;
      case Judge::RatioBare:
        goal = "<= " + fixed(limit, 2) + "x bare";
        verdict = verdict_of(spread_of(ratio_bare), limit, "x");
        break;
      case Judge::RatioChromium:
        goal = "<= " + fixed(limit, 1) + "x Chromium";
        verdict = has_chromium() ? verdict_of(spread_of(ratio_chromium), limit, "x") : "no Chromium";
        break;
      case Judge::DifferenceBare:
        goal = "<= bare + " + fixed(limit, 0) + unit;
        verdict = verdict_of(spread_of(difference), limit, unit);
        break;
    }
    line.cells.push_back(goal);
    line.cells.push_back(verdict);
    lines_.push_back(std::move(line));
  }

  // The threads that wake most at rest in each column: each round's switches/s of a thread
  // name within a process kind (0 in a round where it did not switch).
  void thread_rows(const std::string& idle) {
    std::set<std::string> names;
    for (const auto& [key, rounds] : thread_rounds_)
      for (const auto& round : rounds)
        for (const auto& [name, rate] : round) names.insert(name);
    // Each column's busiest threads, so that a busy baseline does not crowd out the others'.
    std::map<std::string, std::vector<std::pair<double, std::string>>> by_column;
    for (const auto& name : names) {
      for (const auto& [key, rounds] : thread_rounds_) {
        std::vector<double> values;
        for (const auto& round : rounds) {
          const auto it = round.find(name);
          values.push_back(it == round.end() ? 0.0 : it->second);
        }
        const double median = spread_of(values).median;
        if (median >= 0.1) by_column[key].emplace_back(median, name);
        rounds_[key]["thread." + name] = std::move(values);
      }
    }
    std::map<std::string, double> shown_names;  // name -> its highest median
    for (auto& [key, ranked] : by_column) {
      std::ranges::sort(ranked, std::greater<>());
      if (ranked.size() > kThreadRowsPerColumn) ranked.resize(kThreadRowsPerColumn);
      for (const auto& [median, name] : ranked) shown_names[name] = std::max(shown_names[name], median);
    }
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto& [name, median] : shown_names) ranked.emplace_back(median, name);
    std::ranges::sort(ranked, std::greater<>());
    for (const auto& [most, name] : ranked) {
      const auto threads = thread_counts_[name];
      row("idle",
          "  wake-ups/s by thread, " + idle + ": " + name + (threads > 1 ? " (" + std::to_string(threads) + " threads)" : ""),
          "thread." + name, 2);
    }
  }

  void table_rows() {
    const auto idle = std::to_string(settings_.idle_seconds) + " s";
    row("start", "exec to web application loaded, ms", "start", 0, Judge::RatioBare, 1.1);
    for (const auto* what : {"pss", "rss", "uss"}) {
      const std::string upper = what == std::string("pss") ? "PSS" : what == std::string("rss") ? "RSS" : "USS";
      if (upper == "PSS")
        row("memory", "process tree PSS, MiB", "tree.pss", 1, Judge::RatioBare, 1.03);
      else
        row("memory", "process tree " + upper + ", MiB", std::string("tree.") + what, 1);
    }
    for (const auto& kind : kinds_)
      for (const auto* what : {"pss", "rss", "uss"}) {
        const std::string upper = what == std::string("pss") ? "PSS" : what == std::string("rss") ? "RSS" : "USS";
        const auto figure = "kind." + kind + "." + what;
        if (kind == "main" && upper == "PSS")
          row("memory", "  main process PSS, MiB (app - bare)", figure, 1, Judge::DifferenceBare, 8, " MiB");
        else
          row("memory", "  " + kind + " " + upper + ", MiB", figure, 1);
      }
    row("memory", "  of the web processes' PSS, the call window's (the smaller one), MiB", "web.smallest.pss", 1);
    for (const auto& group : groups_)
      row("memory", "  main process by mapping, PSS, MiB: " + group, "group." + group, 1);
    row("idle", "main process CPU, % of a core, " + idle, "idle.main.cpu", 3, Judge::Value, 0.1, " %");
    row("idle", "main process wake-ups/s (switches, all threads), " + idle, "idle.main.switches", 2, Judge::Value, 1,
        "/s");
    row("idle", "process tree CPU, % of a core, " + idle, "idle.tree.cpu", 3);
    row("idle", "process tree wake-ups/s (switches, every thread and process), " + idle, "idle.tree.switches", 2);
    thread_rows(idle);
    const auto wheel = "wheel 20 notches/s for " + std::to_string(settings_.scroll_seconds) + " s";
    row("scroll", wheel + ": process tree CPU, %", "wheel.tree.cpu", 1);
    row("scroll", wheel + ": X server CPU, %", "wheel.x.cpu", 2);
    row("scroll", wheel + ": tree + X server CPU, %", "wheel.tree_x.cpu", 1, Judge::RatioChromium, 1.0);
    row("scroll", wheel + ": main process CPU, %", "wheel.main.cpu", 1);
    const auto tick = "page-driven 120 px step every " + std::to_string(settings_.tick_seconds) + " s over " + idle;
    row("scroll", tick + ": process tree CPU, %", "tick.tree.cpu", 2, Judge::Value, 3, " %");
    row("scroll", tick + ": X server CPU, %", "tick.x.cpu", 2);
    row("scroll", tick + ": tree + X server CPU, %", "tick.tree_x.cpu", 2, Judge::RatioChromium, 2.0);
    for (auto& own : own_rows_) {
      Line line{{own.benchmark, own.measure, own.value}};
      for (std::size_t i = 1; i < columns_.size(); ++i) line.cells.emplace_back();
      if (!columns_.empty()) line.cells.emplace_back();
      if (has_chromium()) line.cells.emplace_back();
      line.cells.push_back(own.goal);
      line.cells.push_back(own.verdict);
      lines_.push_back(std::move(line));
    }
  }

  void candidate_rows() {
    const auto wheel = "wheel 20/s, " + std::to_string(settings_.scroll_seconds) + " s";
    const auto tick = "step every " + std::to_string(settings_.tick_seconds) + " s";
    for (const auto& column : columns_) {
      Line line{{column.name + " [" + column.key + "]"}};
      for (const auto* figure : {"wheel.tree.cpu", "wheel.x.cpu", "wheel.tree_x.cpu", "tick.tree_x.cpu"})
        line.cells.push_back(shown(spread_of(of(column.key, figure)), 2));
      line.cells.push_back(column.env.empty() ? "-" : [&] {
        std::string env;
        for (const auto& e : column.env) env += (env.empty() ? "" : " ") + e;
        return env;
      }());
      lines_.push_back(std::move(line));
    }
    header_ = {"configuration", wheel + ": tree CPU %", "X CPU %", "tree + X %", tick + ": tree + X %", "environment"};
  }

  void print_table() {
    if (!settings_.programs_only) print_windows();
    if (settings_.candidates) {
      candidate_rows();
    } else {
      table_rows();
      header_ = {"benchmark", "measure"};
      for (const auto& column : columns_) header_.push_back(column.name);
      // The measuring programs alone: their figures stand in the application's column.
      header_.push_back(columns_.empty() ? "figure" : "app/bare");
      if (has_chromium()) header_.push_back("app/Chromium");
      header_.push_back("goal");
      header_.push_back("verdict");
    }
    print_rows();
  }

  // What the columns are.
  void print_windows() const {
    std::printf("application: signed in from the keyring, realtime link connected; web views: \"%s\"\n",
                policy_.c_str());
    std::printf(
        "bare window: a GTK window with one web view, same page, same size, same policy, WebKit's default "
        "scrolling (smooth, overlay scrollbars)\n");
    if (has_chromium())
      std::printf("Chromium app window: %s --app, same page, same size%s\n", settings_.chromium->string().c_str(),
                  ::geteuid() == 0 ? ", --no-sandbox (the run is root's)" : "");
    else
      std::printf("Chromium app window: not installed (Debian's chromium), column left out\n");
    std::printf("\n");
  }

  void print_rows() {
    std::vector<std::size_t> widths(header_.size(), 0);
    for (std::size_t i = 0; i < header_.size(); ++i) widths[i] = header_[i].size();
    for (const auto& line : lines_)
      for (std::size_t i = 0; i < line.cells.size() && i < widths.size(); ++i)
        widths[i] = std::max(widths[i], line.cells[i].size());
    auto print = [&](const std::vector<std::string>& cells) {
      std::string text;
      for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
        text += cells[i];
        if (i + 1 < cells.size()) text += std::string(widths[i] - cells[i].size() + 2, ' ');
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      std::printf("%s\n", text.c_str());
    };
    print(header_);
    for (const auto& line : lines_) print(line.cells);
  }

  struct OwnRow {
    std::string benchmark;
    std::string measure;
    std::string value;
    std::string unused;
    std::string goal;
    std::string verdict;
  };

  Settings settings_;
  XSession x_;
  std::optional<pid_t> x_server_;
  std::uint16_t api_port_ = 0;
  std::uint16_t web_port_ = 0;
  std::string home_url_;
  std::string policy_;
  std::vector<Column> columns_;
  Rounds rounds_;
  std::set<std::string> kinds_;
  std::set<std::string> groups_;
  static constexpr std::size_t kThreadRowsPerColumn = 6;
  // Switches/s at rest by "<process kind> <thread name>", round by round, by column key; and
  // the most threads of one name seen in a round.
  std::map<std::string, std::vector<std::map<std::string, double>>> thread_rounds_;
  std::map<std::string, std::size_t> thread_counts_;
  std::vector<OwnRow> own_rows_;
  std::vector<Line> lines_;
  std::vector<std::string> header_;
  double load_before_ = 0;
  double load_after_ = 0;
  bool failed_ = false;
};

int positive(const char* text) {
  const int value = std::atoi(text);
  return value > 0 ? value : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--app" && has_value) {
      settings.app = argv[++i];
    } else if (arg == "--bare" && has_value) {
      settings.bare = argv[++i];
    } else if (arg == "--chromium" && has_value) {
      settings.chromium = argv[++i];
    } else if (arg == "--no-chromium") {
      settings.chromium_off = true;
    } else if (arg == "--micro" && has_value) {
      settings.micro.emplace_back(argv[++i]);
    } else if (arg == "--rounds" && has_value) {
      settings.rounds = positive(argv[++i]);
    } else if (arg == "--idle-seconds" && has_value) {
      settings.idle_seconds = positive(argv[++i]);
    } else if (arg == "--tick-seconds" && has_value) {
      settings.tick_seconds = positive(argv[++i]);
    } else if (arg == "--scroll-seconds" && has_value) {
      settings.scroll_seconds = positive(argv[++i]);
    } else if (arg == "--starts" && has_value) {
      settings.starts = positive(argv[++i]);
    } else if (arg == "--settle-seconds" && has_value) {
      settings.settle_seconds = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--work" && has_value) {
      settings.work = argv[++i];
    } else if (arg == "--link" && has_value) {
      settings.link = argv[++i];
    } else if (arg == "--call" && has_value) {
      settings.call = argv[++i];
    } else if (arg == "--frames" && has_value) {
      settings.frames = positive(argv[++i]);
    } else if (arg == "--wake-rounds" && has_value) {
      settings.wake_rounds = positive(argv[++i]);
    } else if (arg == "--calls" && has_value) {
      settings.calls = positive(argv[++i]);
    } else if (arg == "--candidates") {
      settings.candidates = true;
    } else if (arg == "--candidate" && has_value) {
      settings.candidates = true;
      settings.only.insert(argv[++i]);
    } else if (arg == "--smaps" && has_value) {
      settings.smaps = fs::absolute(argv[++i]);
    } else if (arg == "--programs-only") {
      settings.programs_only = true;
    } else {
      std::fprintf(stderr,
                   "usage: brisel_bench --app PATH --bare PATH [--chromium PATH | --no-chromium] [--micro PATH]...\n"
                   "                    [--rounds N] [--idle-seconds N] [--tick-seconds N] [--scroll-seconds N]\n"
                   "                    [--starts N] [--settle-seconds N] [--work DIR] [--smaps DIR]\n"
                   "                    [--link PATH [--frames N] [--wake-rounds N]] [--call PATH [--calls N]]\n"
                   "                    [--candidates | --candidate KEY...]\n"
                   "       brisel_bench --programs-only [--micro PATH]... [--link PATH ...] [--call PATH ...]\n");
      return 2;
    }
  }
  if (!settings.programs_only && (settings.app.empty() || settings.bare.empty())) {
    std::fprintf(stderr, "brisel_bench: --app and --bare are required\n");
    return 2;
  }
  try {
    Bench bench(std::move(settings));
    return bench.run();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "brisel_bench: %s\n", failure.text.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisel_bench: %s\n", e.what());
    return 1;
  }
}

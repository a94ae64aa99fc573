// Runs the application and the bare window (bench/bare_window.c) side by side against the
// local service, then the micro-benchmarks, and prints one table: each figure, its
// baseline from the same run, the ratio and the goal. Runs inside a desktop session with a
// Secret Service (tests/session/run-in-session); bench/run starts it there.
//
//   brisel_bench --app PATH --bare PATH [--micro PATH]... [--idle-seconds N] [--tick-seconds N]
//                [--starts N] [--settle-seconds N] [--work DIR] [--smaps DIR]
//                [--link PATH [--frames N] [--wake-rounds N]] [--call PATH [--calls N]]
//
// --link is bench/realtime_link_measure and --call bench/call_window_latency: their figures
// (the link's latency, throughput and wake; the call window's latency) join the table, and
// with valgrind installed the instructions of the link's parse and dispatch per frame too.
//
// --smaps DIR keeps the memory maps (/proc/PID/smaps) of every process of both trees, as
// they stood when measured at rest, to find where a difference lies.
//
// The application signs in from the login keyring with a refresh token the service issued,
// on a fresh profile of its own; the web application signs every visitor in as the demo user,
// so both programs show the same home page, signed in, and that page reports its load.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
#include "support/json.hpp"
#include "support/url.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Settings {
  fs::path app;
  fs::path bare;
  std::vector<fs::path> micro;
  int idle_seconds = 10;
  int tick_seconds = 5;
  int starts = 3;
  int settle_seconds = 3;
  fs::path work = fs::temp_directory_path() / ("brisel-bench-" + std::to_string(::getpid()));
  fs::path link;
  fs::path call;
  int frames = 1000;
  int wake_rounds = 5;
  int calls = 100;
  std::optional<fs::path> smaps;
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

// Proportional set size: private pages plus each shared page divided among its users.
double pss_mib(pid_t pid) {
  return static_cast<double>(proc_field(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss")) / 1024.0;
}

struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const auto text = read_text("/proc/" + std::to_string(pid) + "/stat");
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
  auto name = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name.empty() ? std::string("?") : name;
}

bool alive(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// The process and every live descendant (the web, network and sandbox helper processes).
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (const auto stat = proc_stat(pid); stat && alive(pid)) children.emplace(stat->ppid, pid);
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// CPU time and context switches of each thread of a process, by thread id. Per-thread
// figures have nanosecond resolution where the process-wide tick counts have 10 ms.
struct ThreadActivity {
  double cpu_seconds = 0;
  unsigned long long switches = 0;
};
using Activity = std::map<std::string, ThreadActivity>;

Activity activity(const std::vector<pid_t>& pids) {
  Activity threads;
  for (const pid_t pid : pids) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::istringstream schedstat(read_text(task.path() / "schedstat"));
      unsigned long long ns = 0;
      schedstat >> ns;
      const auto status = read_text(task.path() / "status");
      threads[task.path().filename().string()] = {
          static_cast<double>(ns) / 1e9,
          proc_field(status, "voluntary_ctxt_switches") + proc_field(status, "nonvoluntary_ctxt_switches")};
    }
  }
  return threads;
}

// What the threads alive at the end did since the start (all of it for threads started
// since); a thread that ended in between takes its share along, which an idle process
// hardly has.
ThreadActivity since(const Activity& before, const Activity& after) {
  ThreadActivity total;
  for (const auto& [tid, now] : after) {
    const auto then = before.find(tid);
    const ThreadActivity start = then == before.end() ? ThreadActivity{} : then->second;
    total.cpu_seconds += std::max(0.0, now.cpu_seconds - start.cpu_seconds);
    total.switches += now.switches >= start.switches ? now.switches - start.switches : 0;
  }
  return total;
}

// ---- the programs under measurement -------------------------------------------------------

class Program {
 public:
  Program(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (auto& e : env) vars.push_back(e.data());
    vars.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Their chatter would break up the table.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process: an inherited listening socket of the local service would
    // outlive it in a helper process and keep the next service from its port.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    started_ = Clock::now();
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { stop(); }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] Clock::time_point started() const noexcept { return started_; }

  // SIGTERM, then SIGKILL after 10 s; returns once the process and what it started are gone,
  // so that the next start is the only copy (the application is a single instance).
  void stop() {
    if (pid_ <= 0) return;
    const auto tree = process_tree(pid_);
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    const auto helpers_deadline = Clock::now() + 10s;
    for (const pid_t helper : tree) {
      while (helper != pid_ && alive(helper) && Clock::now() < helpers_deadline) std::this_thread::sleep_for(20ms);
      if (helper != pid_ && alive(helper)) ::kill(helper, SIGKILL);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// ---- the run --------------------------------------------------------------------------------

struct Failure {
  std::string text;
};

struct Row {
  std::string benchmark;
  std::string measure;
  std::string value;
  std::string baseline;
  std::string ratio;
  std::string goal;
  std::string verdict;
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

// "met", or how far from the goal the figure stands.
std::string verdict(double value, double limit, std::string_view unit) {
  if (value <= limit) return "met";
  return fixed(value - limit, 2) + std::string(unit) + " over";
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  if (values.empty()) return 0;
  const auto mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Measured {
  double own_pss = 0;
  double tree_pss = 0;
  std::map<std::string, double> helper_pss;  // the tree's other processes, by name
  double own_cpu_percent = 0;
  double tree_cpu_percent = 0;
  double wakeups_per_second = 0;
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
    const auto config = brisel::AppConfig::resolve();
    const auto port = [](const std::string& url) {
      const auto parsed = brisel::support::parse_url(url);
      return parsed ? parsed->effective_port().value_or(0) : std::uint16_t{0};
    };
    api_port_ = port(config.api_base_url);
    web_port_ = port(config.web_app_url);
    home_url_ = config.web_app_url + "/";

    {
      auto service = start_service(std::nullopt);
      sign_in_from_keyring(*service);
      measure_starts(*service);
      measure_at_rest(*service);
    }
    {
      auto service = start_service(std::chrono::seconds(settings_.tick_seconds));
      measure_scrolling(*service);
    }
    rows_.insert(rows_.end(), rendering_rows_.begin(), rendering_rows_.end());
    if (!settings_.link.empty()) measure_link();
    if (!settings_.call.empty()) measure_calls();
    for (const auto& program : settings_.micro) run_micro(program);
    print_machine();
    print_table();
    return failed_ ? 1 : 0;
  }

 private:
  std::unique_ptr<brisel::devservice::Service> start_service(std::optional<std::chrono::milliseconds> tick) {
    brisel::devservice::Options options;
    options.api_port = api_port_;
    options.web_port = web_port_;
    options.seed_demo = true;
    options.web_auto_sign_in = true;
    options.report_page_loads = true;
    options.page_scroll_tick = tick;
    // One model across both services: the application's refresh token stays valid.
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
  std::vector<std::string> environment(const std::string& profile) const {
    const auto root = settings_.work / profile;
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
    return env;
  }

  std::unique_ptr<Program> launch_app() const {
    return std::make_unique<Program>(std::vector<std::string>{settings_.app.string()}, environment("app"));
  }
  std::unique_ptr<Program> launch_bare(std::string_view policy) const {
    return std::make_unique<Program>(std::vector<std::string>{settings_.bare.string(), home_url_, std::string(policy)},
                                     environment("bare-" + std::string(policy)));
  }

  // Until the home page reports its load; for the application also until it is signed in
  // (it fetched the desktop state with its access token). Returns exec → load.
  double wait_loaded(brisel::devservice::Service& service, const Program& program, std::size_t loads_before,
                     std::optional<std::size_t> states_before, std::string_view what) {
    if (program.pid() <= 0) throw Failure{std::string("cannot start the ") + std::string(what)};
    if (!service.wait_for_requests("POST", "/dev/page-loaded", loads_before + 1, 60000ms))
      throw Failure{std::string("the ") + std::string(what) + " did not load the web application"};
    const auto loaded = Clock::now();
    if (states_before && !service.wait_for_requests("GET", "/api/v1/me/desktop-state", *states_before + 1, 30000ms))
      throw Failure{"the application did not sign in from the keyring"};
    if (states_before && !service.requests_to("GET", "/desktop/authorize").empty())
      throw Failure{"the application asked for a new sign-in"};
    return std::chrono::duration<double, std::milli>(loaded - program.started()).count();
  }

  template <class Launch>
  std::unique_ptr<Program> start_loaded(brisel::devservice::Service& service, Launch launch, bool is_app,
                                        std::string_view what, double* elapsed_ms = nullptr) {
    const auto loads = service.requests_to("POST", "/dev/page-loaded").size();
    const auto states = service.requests_to("GET", "/api/v1/me/desktop-state").size();
    const auto sockets = service.ws_connections().size();
    auto program = launch();
    const double ms = wait_loaded(service, *program, loads, is_app ? std::optional(states) : std::nullopt, what);
    if (elapsed_ms != nullptr) *elapsed_ms = ms;
    // Signed in means connected: the figures are of the application with its link up.
    if (is_app && !service.wait_for_ws_connections(sockets + 1, 30000ms))
      throw Failure{"the application did not open its realtime link"};
    return program;
  }

  void measure_starts(brisel::devservice::Service& service) {
    progress("start: the application and the bare window, " + std::to_string(settings_.starts + 1) + " times each");
    std::vector<double> app_ms;
    std::vector<double> bare_ms;
    // The first round warms the disk cache and the profiles; it is not counted.
    for (int round = 0; round <= settings_.starts; ++round) {
      double ms = 0;
      start_loaded(
          service, [&] { return launch_app(); }, true, "application", &ms)
          ->stop();
      if (round > 0) app_ms.push_back(ms);
      if (!policy_) policy_ = recorded_policy();
      start_loaded(
          service, [&] { return launch_bare(*policy_); }, false, "bare window", &ms)
          ->stop();
      if (round > 0) bare_ms.push_back(ms);
    }
    const double app = median(app_ms);
    const double bare = median(bare_ms);
    rows_.push_back({"start", "exec to web application loaded, ms (median of " + std::to_string(settings_.starts) + ")",
                     fixed(app, 0), fixed(bare, 0), fixed(app / bare, 2) + "x", "<= 1.1x",
                     verdict(app / bare, 1.1, "x")});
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

  Measured measure(std::unique_ptr<Program> program, std::string_view label) {
    std::this_thread::sleep_for(std::chrono::seconds(settings_.settle_seconds));
    Measured m;
    const auto tree = process_tree(program->pid());
    m.own_pss = pss_mib(program->pid());
    for (const pid_t pid : tree) {
      const double pss = pss_mib(pid);
      m.tree_pss += pss;
      if (pid != program->pid()) m.helper_pss[process_name(pid)] += pss;
      keep_smaps(label, pid);
    }
    const auto own_before = activity({program->pid()});
    const auto tree_before = activity(tree);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings_.idle_seconds));
    const auto own = since(own_before, activity({program->pid()}));
    const auto whole = since(tree_before, activity(process_tree(program->pid())));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.own_cpu_percent = own.cpu_seconds / seconds * 100;
    m.tree_cpu_percent = whole.cpu_seconds / seconds * 100;
    m.wakeups_per_second = static_cast<double>(own.switches) / seconds;
    program->stop();
    return m;
  }

  // The application, the bare window with the application's policy, and the bare window
  // with the other one, each measured alone.
  struct Measured3 {
    Measured app;
    Measured bare;
    Measured bare_other;
    std::string other;
  };

  Measured3 measure_each(brisel::devservice::Service& service) {
    Measured3 m;
    m.app = measure(start_loaded(
                        service, [&] { return launch_app(); }, true, "application"),
                    "app");
    m.bare = measure(start_loaded(
                         service, [&] { return launch_bare(*policy_); }, false, "bare window"),
                     "bare");
    m.other = *policy_ == "never" ? "always" : "never";
    m.bare_other = measure(start_loaded(
                               service, [&] { return launch_bare(m.other); }, false, "bare window"),
                           "bare-" + m.other);
    return m;
  }

  // Once, at rest: the scrolling run would overwrite the maps with those of another moment.
  void keep_smaps(std::string_view label, pid_t pid) const {
    if (!settings_.smaps || kept_smaps_) return;
    fs::create_directories(*settings_.smaps);
    const auto file = *settings_.smaps / (std::string(label) + "-" + process_name(pid) + "-" + std::to_string(pid));
    std::ofstream(file) << read_text("/proc/" + std::to_string(pid) + "/smaps");
  }

  void measure_at_rest(brisel::devservice::Service& service) {
    progress("memory and idle: each program for " + std::to_string(settings_.idle_seconds) + " s");
    const auto [app, bare, bare_other, other] = measure_each(service);
    kept_smaps_ = true;
    const auto idle = "over " + std::to_string(settings_.idle_seconds) + " s";
    rows_.push_back({"memory", "own process PSS, MiB", fixed(app.own_pss, 1), fixed(bare.own_pss, 1),
                     "+" + fixed(app.own_pss - bare.own_pss, 1) + " MiB", "<= +30 MiB",
                     verdict(app.own_pss - bare.own_pss, 30, " MiB")});
    rows_.push_back({"memory", "process tree PSS, MiB", fixed(app.tree_pss, 1), fixed(bare.tree_pss, 1),
                     fixed(app.tree_pss / bare.tree_pss, 2) + "x", "<= 1.05x",
                     verdict(app.tree_pss / bare.tree_pss, 1.05, "x")});
    std::map<std::string, std::pair<double, double>> helpers;
    for (const auto& [name, pss] : app.helper_pss) helpers[name].first = pss;
    for (const auto& [name, pss] : bare.helper_pss) helpers[name].second = pss;
    for (const auto& [name, pss] : helpers)
      rows_.push_back({"memory", "  of which " + name + " processes, MiB", fixed(pss.first, 1), fixed(pss.second, 1),
                       (pss.first >= pss.second ? "+" : "") + fixed(pss.first - pss.second, 1) + " MiB", "", ""});
    rows_.push_back({"idle", "own process CPU, % of a core, " + idle, fixed(app.own_cpu_percent, 3),
                     fixed(bare.own_cpu_percent, 3), "", "<= 0.1 %", verdict(app.own_cpu_percent, 0.1, " %")});
    rows_.push_back({"idle", "own process wake-ups/s, " + idle, fixed(app.wakeups_per_second, 2),
                     fixed(bare.wakeups_per_second, 2), "", "<= 1/s", verdict(app.wakeups_per_second, 1, "/s")});
    rows_.push_back({"idle", "process tree CPU, % of a core, " + idle, fixed(app.tree_cpu_percent, 3),
                     fixed(bare.tree_cpu_percent, 3), "", "", ""});
    rendering_rows_.push_back({"rendering", "bare window with \"" + other + "\": tree PSS, MiB", "",
                               fixed(bare_other.tree_pss, 1), "", "", ""});
  }

  void measure_scrolling(brisel::devservice::Service& service) {
    progress("scrolling: each program for " + std::to_string(settings_.idle_seconds) + " s");
    const auto [app, bare, bare_other, other] = measure_each(service);
    const auto what = "page scrolls every " + std::to_string(settings_.tick_seconds) + " s, over " +
                      std::to_string(settings_.idle_seconds) + " s";
    rows_.push_back({"scroll", "own process CPU, %, " + what, fixed(app.own_cpu_percent, 2),
                     fixed(bare.own_cpu_percent, 2), "", "", ""});
    rows_.push_back({"scroll", "process tree CPU, %, " + what, fixed(app.tree_cpu_percent, 2),
                     fixed(bare.tree_cpu_percent, 2), "", "<= 3 %", verdict(app.tree_cpu_percent, 3, " %")});
    rendering_rows_.push_back({"rendering", "bare window with \"" + other + "\": tree CPU, %, " + what, "",
                               fixed(bare_other.tree_cpu_percent, 2), "", "", ""});
  }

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

  static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  void measure_link() {
    const auto link = quoted(settings_.link);
    const auto frames = std::to_string(settings_.frames);
    auto on_bus = figures_of(link + " bus " + frames, "latency: " + frames + " frames to the session bus");
    if (on_bus) {
      const auto over = "over " + frames + " frames, ms";
      rows_.push_back({"latency", "frame pushed -> Notify on the session bus, p50, " + over,
                       fixed((*on_bus)["bus.p50_ms"], 2), "", "", "", ""});
      rows_.push_back({"latency", "frame pushed -> Notify on the session bus, p99, " + over,
                       fixed((*on_bus)["bus.p99_ms"], 2), "", "", "<= 50 ms",
                       verdict((*on_bus)["bus.p99_ms"], 50, " ms")});
    }
    auto wake = figures_of(link + " wake " + std::to_string(settings_.wake_rounds), "wake: product timings");
    if (wake) {
      const auto rounds = std::to_string(settings_.wake_rounds);
      rows_.push_back({"wake", "resume after sleep, link up -> new socket open, max of " + rounds + ", ms",
                       fixed((*wake)["wake.resume_max_ms"], 0), "", "", "<= 2000 ms",
                       verdict((*wake)["wake.resume_max_ms"], 2000, " ms")});
      rows_.push_back({"wake",
                       "no resume event, clock jump seen by the watchdog -> new socket, max of " + rounds + ", ms",
                       fixed((*wake)["wake.jump_max_ms"], 0), "", "", "", ""});
      rows_.push_back({"wake", "wake event, link stopped -> new socket open, max of " + rounds + ", ms",
                       fixed((*wake)["wake.event_max_ms"], 1), "", "", "<= 2000 ms",
                       verdict((*wake)["wake.event_max_ms"], 2000, " ms")});
    }
    auto throughput = figures_of(link + " dispatch " + frames, "throughput: " + frames + " frames");
    if (throughput) {
      const double bare = (*throughput)["dispatch.bare_us"];
      const double handover = (*throughput)["dispatch.handover_us"];
      const double delivery = (*throughput)["dispatch.delivery_us"];
      rows_.push_back({"throughput", "read, parse, dispatch per frame (to the notification manager), us",
                       fixed(handover, 1), fixed(bare, 1), fixed(handover / bare, 2) + "x", "<= 2x",
                       verdict(handover / bare, 2, "x")});
      rows_.push_back({"throughput", "whole delivery per frame (shown-id store, display, chime, reconcile), us",
                       fixed(delivery, 1), fixed(bare, 1), fixed(delivery / bare, 2) + "x", "", ""});
    }
    measure_instructions();
  }

  // Instructions of the parse and dispatch of one frame (the frame's dispatch coroutine and
  // what it calls at once), counted by callgrind: steady from run to run, so a change shows.
  void measure_instructions() {
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
      rows_.push_back(
          {"throughput", "instructions per frame, parse + dispatch (callgrind)", "no valgrind", "", "", "", ""});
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
    rows_.push_back({"throughput", "instructions per frame, parse + dispatch (callgrind, Ir)",
                     std::to_string(total / static_cast<unsigned long long>(frames)), "", "", "", ""});
  }

  void measure_calls() {
    const auto calls = std::to_string(settings_.calls);
    auto figures =
        figures_of(quoted(settings_.call) + " " + calls, "calls: " + calls + " ringing frames to the call window");
    if (!figures) return;
    rows_.push_back({"call", "call frame dispatched -> call window mapped, p50 of " + calls + ", ms",
                     fixed((*figures)["call.window_p50_ms"], 1), "", "", "", ""});
    rows_.push_back({"call", "call frame dispatched -> call window mapped, p99 of " + calls + ", ms",
                     fixed((*figures)["call.window_p99_ms"], 1), "", "", "<= 200 ms",
                     verdict((*figures)["call.window_p99_ms"], 200, " ms")});
    rows_.push_back({"call", "call frame dispatched -> ringtone started, p99 of " + calls + ", ms",
                     fixed((*figures)["call.ring_p99_ms"], 1), "", "", "<= 200 ms",
                     verdict((*figures)["call.ring_p99_ms"], 200, " ms")});
  }

  // A Google Benchmark program: one row per benchmark, the time of one iteration.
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
      rows_.push_back({"micro", program.stem().string(), "failed", "", "", "", ""});
      failed_ = true;
      return;
    }
    for (const auto& b : (*report)["benchmarks"]) {
      if (b.contains("error_occurred") && b["error_occurred"].get<bool>()) {
        rows_.push_back({"micro", program.stem().string() + " " + b.value("name", "?"), "failed", "", "", "", ""});
        failed_ = true;
        continue;
      }
      rows_.push_back({"micro", program.stem().string() + " " + b.value("name", "?") + ", " + b.value("time_unit", "?"),
                       fixed(b.value("real_time", 0.0), 2), "", "", "", ""});
    }
  }

  [[nodiscard]] bool short_run() const noexcept { return settings_.idle_seconds < 10; }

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
    double load = 0;
    std::istringstream(read_text("/proc/loadavg")) >> load;
    const auto memory = proc_field(read_text("/proc/meminfo"), "MemTotal");
    std::printf("machine: %s, %u cores, %.1f GiB, Linux %s, load %.2f at start; build %s\n", model.c_str(),
                std::thread::hardware_concurrency(), static_cast<double>(memory) / (1024.0 * 1024.0), uts.release, load,
                BRISEL_BENCH_BUILD_TYPE);
  }

  void print_table() const {
    std::printf("application: signed in from the keyring, realtime link connected; web views: \"%s\"\n",
                policy_.value_or("?").c_str());
    std::printf("baseline: bare GTK window with one web view, same page, same policy\n\n");
    const Row header{"benchmark", "measure", "application", "baseline", "ratio", "goal", "verdict"};
    std::vector<std::size_t> widths(7, 0);
    auto cells = [](const Row& r) {
      return std::vector<std::string>{r.benchmark, r.measure, r.value, r.baseline, r.ratio, r.goal, r.verdict};
    };
    for (const auto& row : rows_) {
      const auto c = cells(row);
      for (std::size_t i = 0; i < c.size(); ++i) widths[i] = std::max(widths[i], c[i].size());
    }
    for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], cells(header)[i].size());
    auto print = [&](const Row& row) {
      const auto c = cells(row);
      std::string text;
      for (std::size_t i = 0; i < c.size(); ++i) {
        text += c[i];
        if (i + 1 < c.size()) text += std::string(widths[i] - c[i].size() + 2, ' ');
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      std::printf("%s\n", text.c_str());
    };
    print(header);
    for (const auto& row : rows_) print(row);
  }

  Settings settings_;
  std::uint16_t api_port_ = 0;
  std::uint16_t web_port_ = 0;
  std::string home_url_;
  std::optional<std::string> policy_;
  std::vector<Row> rows_;
  std::vector<Row> rendering_rows_;  // the other policy, shown after the rest
  bool failed_ = false;
  bool kept_smaps_ = false;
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
    } else if (arg == "--micro" && has_value) {
      settings.micro.emplace_back(argv[++i]);
    } else if (arg == "--idle-seconds" && has_value) {
      settings.idle_seconds = positive(argv[++i]);
    } else if (arg == "--tick-seconds" && has_value) {
      settings.tick_seconds = positive(argv[++i]);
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
    } else if (arg == "--smaps" && has_value) {
      settings.smaps = fs::absolute(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: brisel_bench --app PATH --bare PATH [--micro PATH]... [--idle-seconds N] [--tick-seconds N]\n"
          "                    [--starts N] [--settle-seconds N] [--work DIR] [--smaps DIR]\n"
          "                    [--link PATH [--frames N] [--wake-rounds N]] [--call PATH [--calls N]]\n");
      return 2;
    }
  }
  if (settings.app.empty() || settings.bare.empty()) {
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

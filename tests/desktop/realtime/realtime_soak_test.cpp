// A day of the application's life, compressed: the product on the GTK backend in the test
// session, its realtime link's timings divided by 144 (a day in ten minutes) and its wall
// clock moved forward for each sleep, against the local service with access tokens that
// expire after six seconds. Every few seconds the service closes, drops or resets the
// socket; every twenty seconds the machine sleeps for an hour or more; every thirty the
// service expires every access token at once. Between them notifications arrive, about
// seventeen a second. At the end every notification was announced exactly once (alone, or
// named by one catch-up summary), and the process holds as many descriptors and threads, and
// about as much memory, as it did after its warm-up.
//
// The short form runs with the other tests; the day itself (ten minutes, 10,000
// notifications) is the disabled test below, which bench/soak runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../shell/product_harness.hpp"
#include "auth/secure_store.hpp"
#include "notifications/manager.hpp"
#include "notifications/renderer.hpp"
#include "realtime/client.hpp"
#include "shell/run_events.hpp"
#include "support/session.hpp"
#include "support/shiftable_wall_clock.hpp"

namespace brisel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kIdPrefix = "soak-";

// The soak's notification number from its title or id, or none.
std::optional<std::size_t> soak_number(std::string_view text) {
  if (!text.starts_with(kIdPrefix)) return std::nullopt;
  std::size_t n = 0;
  for (const char c : text.substr(kIdPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// What the process holds, from /proc.
struct Footprint {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  double rss_mib = 0;
  // The resident set holds the pages of the libraries too, which the machine's other processes
  // push out of memory and the next call pages in again (7 MiB more at the end than after the
  // warm-up, with 0.6 MiB more anonymous memory, on a machine loaded by several builds): shown,
  // not bounded.
  // The proportional share and the private pages move with the other processes that map
  // the same libraries (a second web view process elsewhere on the machine halves the share
  // of WebKit's pages; a library page becomes private when the last other process mapping it
  // ends) and with the service child forked from this process (the pages they share until
  // one of them writes): shown, not bounded. The anonymous pages (heap, stacks, anonymous
  // maps) are the process's own, whoever else runs.
  double pss_mib = 0;
  double private_mib = 0;
  double anonymous_mib = 0;
};

double kib_field_mib(const std::filesystem::path& file, std::string_view name) {
  std::ifstream in(file);
  std::string key;
  while (in >> key) {
    if (key == std::string(name) + ":") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

Footprint footprint() {
  Footprint f;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++f.descriptors;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++f.threads;
  f.rss_mib = kib_field_mib("/proc/self/status", "VmRSS");
  f.pss_mib = kib_field_mib("/proc/self/smaps_rollup", "Pss");
  f.anonymous_mib = kib_field_mib("/proc/self/smaps_rollup", "Anonymous");
  f.private_mib = kib_field_mib("/proc/self/smaps_rollup", "Private_Clean") +
                  kib_field_mib("/proc/self/smaps_rollup", "Private_Dirty");
  return f;
}

// The local service in a child process of its own, so that what it keeps (its request log,
// ten thousand notifications) does not count as the application's memory. Driven over a
// pipe, one line per command and one line per answer.
class ServiceProcess {
 public:
  ServiceProcess() {
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = ::fdopen(down[1], "w");
    from_ = ::fdopen(up[0], "r");
    const auto ready = answer();
    std::istringstream words(ready);
    std::string tag;
    words >> tag >> user_id_ >> refresh_token_;
    if (tag != "ready") refresh_token_.clear();
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    if (to_ != nullptr) std::fclose(to_);  // the child ends at the end of its input
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  [[nodiscard]] bool running() const { return !refresh_token_.empty(); }
  [[nodiscard]] const std::string& refresh_token() const { return refresh_token_; }

  // "push N", "close", "end", "reset" (how many connections it ended that no earlier one had),
  // "expire", "accepted": the answer line.
  std::string command(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    return answer();
  }

 private:
  std::string answer() {
    char buffer[256];
    if (from_ == nullptr || std::fgets(buffer, sizeof buffer, from_) == nullptr) return "";
    std::string text(buffer);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  [[noreturn]] static void serve(int in_fd, int out_fd) {
    FILE* in = ::fdopen(in_fd, "r");
    FILE* out = ::fdopen(out_fd, "w");
    {
      auto service = start_service_at_build_ports(60s, [](devservice::Options& o) {
        // A quarter of an hour's access token, compressed as the day is.
        o.access_token_lifetime = std::chrono::seconds(6);
        o.assign_sound_leases = true;
      });
      const auto user = *service->demo_user();
      std::fprintf(out, "ready %s %s\n", user.user_id.c_str(), service->mint_refresh_token(user.user_id).c_str());
      std::fflush(out);
      // A connection told to close stays open until the client has answered, which a loaded
      // machine can take a while to do; an end that reaches it again is no second connection
      // ended.
      std::set<std::uint64_t> ended;
      const auto newly_ended = [&](const auto& end) {
        std::size_t count = 0;
        for (const auto& connection : service->ws_connections())
          if (connection.open && ended.insert(connection.id).second) ++count;
        end();
        return count;
      };
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
        const std::string line(buffer);
        std::string reply = "ok";
        if (line.starts_with("push ")) {
          devservice::NotificationSeed seed;
          seed.id = std::string(kIdPrefix) + std::to_string(std::stoul(line.substr(5)));
          seed.kind = "dm_received";
          seed.target_channel_id = "channel-1";
          seed.title = seed.id;
          seed.body_preview = "A message of ordinary length, somewhere in a long day.";
          reply = std::to_string(service->add_notification(user.user_id, seed) == seed.id);
        } else if (line.starts_with("close")) {
          reply = std::to_string(newly_ended([&] { service->ws_close(1012, "restart"); }));
        } else if (line.starts_with("end")) {
          reply = std::to_string(newly_ended([&] { service->ws_end_tcp(); }));
        } else if (line.starts_with("reset")) {
          reply = std::to_string(newly_ended([&] { service->ws_reset_tcp(); }));
        } else if (line.starts_with("expire")) {
          service->expire_access_tokens();
        } else if (line.starts_with("accepted")) {
          reply = std::to_string(service->ws_connections().size());
        }
        // The log of requests and frames would grow all day; nothing here reads it.
        service->clear_requests();
        std::fprintf(out, "%s\n", reply.c_str());
        std::fflush(out);
      }
    }
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string user_id_;
  std::string refresh_token_;
};

// Chimes counted, nothing kept: the soak measures the application's memory, not a record.
class CountingRenderer final : public notifications::SoundRenderer {
 public:
  std::expected<std::unique_ptr<notifications::Playback>, notifications::PlaybackStatus> play(
      notifications::BuiltInSound, notifications::Repeat) override {
    ++played;
    return std::make_unique<Played>();
  }
  std::atomic<std::size_t> played{0};

 private:
  struct Played final : notifications::Playback {
    bool finished() override { return true; }
  };
};

// Each notification counted by its soak number each time it is announced: posted alone, or
// named by a catch-up summary (whose key lists the ids it stands for). Its tables are sized
// at the start, so they do not grow while the memory is watched.
class CountingDisplay final : public platform::NotificationDisplay {
 public:
  explicit CountingDisplay(std::size_t capacity) : alone_(capacity), in_summaries_(capacity) {}
  void query_server(ServerCallback done) override { done(platform::NotificationServerInfo{{"body", "actions"}}); }
  void post(platform::SystemNotification notification, PostCallback posted, AnswerCallback) override {
    constexpr std::string_view kSummaryKey = "notification.catch_up:";
    if (const auto n = soak_number(notification.summary); n && *n < alone_.size()) {
      ++alone_[*n];
    } else if (std::string_view key = notification.key; key.starts_with(kSummaryKey)) {
      ++summaries_;
      key.remove_prefix(kSummaryKey.size());
      while (!key.empty()) {
        const auto comma = key.find(',');
        if (const auto item = soak_number(key.substr(0, comma)); item && *item < in_summaries_.size())
          ++in_summaries_[*item];
        key = comma == std::string_view::npos ? std::string_view{} : key.substr(comma + 1);
      }
    } else {
      ++others_;
    }
    posted({});
  }
  void withdraw(std::string) override {}
  [[nodiscard]] std::size_t times_alone(std::size_t n) const { return alone_[n].load(); }
  [[nodiscard]] std::size_t times_in_summaries(std::size_t n) const { return in_summaries_[n].load(); }
  [[nodiscard]] std::size_t summaries() const { return summaries_.load(); }
  [[nodiscard]] std::size_t others() const { return others_.load(); }

 private:
  std::vector<std::atomic<std::size_t>> alone_;
  std::vector<std::atomic<std::size_t>> in_summaries_;
  std::atomic<std::size_t> summaries_{0};
  std::atomic<std::size_t> others_{0};
};

// The link's product timings divided by 144, with floors that keep the run from measuring
// only its own scheduling.
realtime::RealtimeTimings compressed_day() {
  realtime::RealtimeTimings t;
  t.first_backoff = 20ms;
  t.longest_backoff = 210ms;
  t.connect_timeout = 5s;
  t.heartbeat = 210ms;
  t.stale_check = 210ms;
  t.stale_limit = 520ms;
  t.wake_tick = 100ms;
  t.wake_gap = 2s;
  t.max_age = 16'700ms;
  t.max_age_spread = 2'000ms;
  t.catch_up_period = 2'100ms;
  t.wake_debounce = 35ms;
  t.fresh_state = 420ms;
  return t;
}

struct SoakPlan {
  std::chrono::seconds length;
  std::size_t notifications;
  std::chrono::seconds warm_up;
};

// How far the footprint may move between the end of the warm-up and the end: a few
// descriptors and threads come and go with the connection of the moment, the notification
// server's answer and the blocking pool; the heap settles in steps.
constexpr std::size_t kDescriptorSlack = 4;
constexpr std::size_t kThreadSlack = 2;
constexpr double kMemorySlackMib = 6.0;

// AddressSanitizer keeps freed memory in quarantine and adds its own shadow and metadata,
// tens to hundreds of MiB over the soak: the memory bound says nothing there, so that build
// compares descriptors and threads only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryComparable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryComparable = false;
#else
constexpr bool kMemoryComparable = true;
#endif
#else
constexpr bool kMemoryComparable = true;
#endif

void soak(const SoakPlan& plan) {
  if (!in_test_session()) GTEST_SKIP() << "needs the test session";
  ServiceProcess service;
  ASSERT_TRUE(service.running());

  auto display = std::make_shared<CountingDisplay>(plan.notifications);
  auto chimes = std::make_shared<CountingRenderer>();
  const ShiftableWallClock wall;
  shell::ShellOptions options;
  options.make_notification_display = [display] { return display; };
  options.make_ring_player = [chimes] {
    notifications::RingSettings ring;
    ring.platform = chimes;
    return std::make_shared<notifications::RingPlayer>(std::move(ring));
  };
  options.realtime.timings = compressed_day();
  options.realtime.wall_clock = wall.clock();
  options.make_store = [token = service.refresh_token()] {
    auto store = std::make_unique<auth::MemorySecureStore>();
    store->put(auth::kRefreshTokenKey, token);
    return store;
  };
  const std::string profile = "realtime-soak";
  std::filesystem::remove_all(temp_dir(profile));

  run_gtk_app(
      product(profile, profile, std::move(options)), product_gtk_options(profile),
      [&](const platform::AppHandle& app) {
        auto link = app.state<realtime::RealtimeClient>();
        auto manager = app.state<notifications::NotificationManager>();
        ASSERT_TRUE(link && manager);
        const auto connected = [&] { return link->state() == realtime::ConnectionState::Connected; };
        ASSERT_TRUE(wait_for(connected, 30s));

        // The shown-id store holds the newest 512; read often enough, it names every one.
        std::vector<std::uint8_t> seen(plan.notifications, 0);
        const auto read_store = [&] {
          for (const auto& id : manager->seen_ids())
            if (const auto n = soak_number(id); n && *n < seen.size()) seen[*n] = 1;
        };

        const auto start = Clock::now();
        const auto period = std::chrono::duration_cast<Clock::duration>(plan.length) /
                            static_cast<long>(std::max<std::size_t>(plan.notifications, 1));
        std::optional<Footprint> warm;
        std::size_t pushed = 0;
        std::size_t drops = 0;
        std::size_t sleeps = 0;
        std::size_t expiries = 0;
        // Connections a drop or a sleep ended, each once: each is followed by a new one.
        std::size_t ended_connections = 0;
        const auto end_connections = [&](const char* how) {
          const auto answer = service.command(how);
          ended_connections += answer.empty() ? 0 : std::stoul(answer);
        };
        auto next_drop = start + 3s;
        auto next_sleep = start + 7s;
        auto next_expiry = start + 11s;
        auto next_store_read = start;
        while (pushed < plan.notifications) {
          const auto now = Clock::now();
          if (!warm && now - start >= plan.warm_up) warm = footprint();
          if (now >= next_drop) {
            // The service goes away in each of the ways it can.
            static constexpr const char* kDrops[] = {"close", "end", "reset"};
            end_connections(kDrops[drops++ % 3]);
            next_drop = now + 2s + std::chrono::milliseconds(drops * 379 % 2000);
          }
          if (now >= next_sleep) {
            // Asleep with the socket gone, for one to eight hours; then woken.
            end_connections("end");
            wall.shift(3600 * static_cast<std::int64_t>(1 + sleeps % 8));
            ++sleeps;
            next_sleep = now + 20s;
          }
          if (now >= next_expiry) {
            (void)service.command("expire");
            ++expiries;
            next_expiry = now + 30s;
          }
          if (now >= next_store_read) {
            read_store();
            next_store_read = now + 100ms;
          }
          // Pushed while the link is up; one that races a drop comes back with the catch-up.
          if (connected() && now >= start + period * static_cast<long>(pushed)) {
            ASSERT_EQ(service.command("push " + std::to_string(pushed)), "1");
            ++pushed;
          }
          std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(warm.has_value()) << "the run ended before its warm-up";

        // The last ones, and any a drop held back, arrive with the next catch-up.
        const auto all_seen = [&] {
          read_store();
          return std::ranges::all_of(seen, [](std::uint8_t s) { return s != 0; });
        };
        EXPECT_TRUE(wait_for(all_seen, 20s));
        std::this_thread::sleep_for(1s);
        read_store();
        const Footprint end = footprint();
        // Every connection a drop or a sleep ended was followed by a new one: counted once the
        // last reconnect went through (the link may still be backing off from the last drop).
        std::size_t accepted = 0;
        const bool reconnected = wait_for(
            [&] {
              const auto answer = service.command("accepted");
              accepted = answer.empty() ? 0 : std::stoul(answer);
              return accepted > ended_connections;
            },
            20s);

        // Each one announced exactly once over the day: alone, or by one summary.
        std::size_t lost = 0;
        std::size_t repeated = 0;
        std::size_t alone = 0;
        std::size_t summarised = 0;
        for (std::size_t n = 0; n < plan.notifications; ++n) {
          const auto by_itself = display->times_alone(n);
          const auto by_summaries = display->times_in_summaries(n);
          alone += by_itself;
          summarised += by_summaries;
          if (seen[n] == 0 || by_itself + by_summaries == 0) {
            ++lost;
            ADD_FAILURE() << "never shown: soak-" << n << " (stored " << int(seen[n]) << ")";
          }
          if (by_itself + by_summaries > 1) {
            ++repeated;
            ADD_FAILURE() << "announced " << by_itself << " times alone and in " << by_summaries
                          << " summaries: soak-" << n;
          }
        }
        std::printf(
            "soak: %lld s, %zu notifications (%zu shown alone, %zu within %zu catch-up summaries, %zu other posts: "
            "the demo user's own), %zu lost, %zu repeated, %zu chimes; %zu socket drops, %zu sleeps, %zu token "
            "expiries, %zu connections ended by them, %zu sockets accepted\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
            plan.notifications, alone, summarised, display->summaries(), display->others(), lost, repeated,
            chimes->played.load(), drops, sleeps, expiries, ended_connections, accepted);
        EXPECT_TRUE(reconnected) << accepted << " sockets accepted, " << ended_connections << " ended";
        std::printf(
            "soak: after the %lld s warm-up -> at the end: descriptors %zu -> %zu, threads %zu -> %zu, "
            "RSS %.1f -> %.1f MiB, anonymous %.1f -> %.1f MiB, private %.1f -> %.1f MiB, PSS %.1f -> %.1f MiB "
            "(slack %zu, %zu, %.0f MiB)\n",
            static_cast<long long>(plan.warm_up.count()), warm->descriptors, end.descriptors, warm->threads,
            end.threads, warm->rss_mib, end.rss_mib, warm->anonymous_mib, end.anonymous_mib, warm->private_mib,
            end.private_mib, warm->pss_mib, end.pss_mib,
            kDescriptorSlack, kThreadSlack, kMemorySlackMib);
        EXPECT_LE(end.descriptors, warm->descriptors + kDescriptorSlack);
        EXPECT_LE(end.threads, warm->threads + kThreadSlack);
        if (kMemoryComparable) {
          EXPECT_LE(end.anonymous_mib, warm->anonymous_mib + kMemorySlackMib);
        } else {
          std::printf("soak: memory not compared (AddressSanitizer build)\n");
        }
      },
      shell::handle_run_event);
}

TEST(RealtimeSoak, HalfAMinuteOfTheCompressedDay) {
  soak({30s, 500, 10s});
}

// Ten minutes: bench/soak runs it.
TEST(RealtimeSoak, DISABLED_TheWholeCompressedDay) {
  soak({600s, 10'000, 60s});
}

}  // namespace
}  // namespace brisel::test

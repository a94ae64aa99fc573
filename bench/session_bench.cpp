// The session owner against the local service on loopback, in-process: how many
// authenticated requests it carries per second, and how long a call answer takes while
// other requests are held unanswered by the service (it should not matter how many).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/manager.hpp"
#include "devservice/service.hpp"

namespace {

namespace asio = boost::asio;
using namespace brisel;
using Clock = std::chrono::steady_clock;

// A signed-in session owner on a two-thread runtime, talking to its own local service.
struct Session {
  devservice::Service service;
  devservice::SeededUser user = service.add_user({.email = "bench@brisel.test", .display_name = "Bench"});
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  asio::thread_pool keyring{1};
  std::shared_ptr<auth::AuthManager> auth;

  Session() {
    auto store = std::make_unique<auth::MemorySecureStore>();
    store->put(auth::kRefreshTokenKey, service.mint_refresh_token(user.user_id));
    auto made = auth::AuthManager::create(AppConfig{service.api_base_url(), service.web_app_url(), {}},
                                          std::move(store), io.get_executor(), keyring);
    if (!made) throw std::runtime_error("auth manager");
    auth = *made;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    if (!run(auth->refresh_access_token(false))) throw std::runtime_error("sign-in");
  }
  ~Session() {
    auth->shutdown();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    keyring.join();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> operation) {
    return asio::co_spawn(io, std::move(operation), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return start(std::move(operation)).get();
  }
};

// Desktop-state fetches, `range(0)` of them in flight at a time.
void BM_AuthenticatedRequests(benchmark::State& state) {
  Session session;
  const auto in_flight = static_cast<std::size_t>(state.range(0));
  std::size_t done = 0;
  for (auto _ : state) {
    std::vector<std::future<auth::DesktopState>> batch;
    for (std::size_t i = 0; i < in_flight; ++i) batch.push_back(session.start(session.auth->fetch_state()));
    for (auto& f : batch) {
      if (!std::holds_alternative<auth::DesktopStateReady>(f.get())) state.SkipWithError("a fetch failed");
    }
    done += in_flight;
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AuthenticatedRequests)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// One call answer after another, with `range(0)` other requests held by the service the
// whole time; p50 and p99 of the answer's latency.
void BM_CallAnswerWhileRequestsAreHeld(benchmark::State& state) {
  Session session;
  const auto held_count = static_cast<std::size_t>(state.range(0));
  auto gate = std::make_shared<devservice::Hold>();
  for (std::size_t i = 0; i < held_count; ++i)
    session.service.script("GET", "/api/v1/notifications", devservice::ScriptedAnswer::held(gate));
  std::vector<std::future<api::ApiResult<api::dto::NotificationList>>> held;
  for (std::size_t i = 0; i < held_count; ++i)
    held.push_back(session.start(session.auth->api().list_notifications(10)));
  if (held_count > 0 && !gate->wait_arrived(held_count, std::chrono::seconds(10))) {
    state.SkipWithError("the held requests did not arrive");
    return;
  }

  std::vector<double> latencies_ms;
  for (auto _ : state) {
    state.PauseTiming();
    const auto call_id = session.service.ring(session.user.user_id, {}, false);
    state.ResumeTiming();
    const auto started = Clock::now();
    const auto outcome = session.run(session.auth->call_action(call_id, auth::CallAction::Accept));
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (outcome != auth::CallActionOutcome::Success) state.SkipWithError("the call answer failed");
  }
  gate->release();
  for (auto& f : held) static_cast<void>(f.get());
  if (latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) {
    return latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_CallAnswerWhileRequestsAreHeld)
    ->Arg(0)
    ->Arg(32)
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

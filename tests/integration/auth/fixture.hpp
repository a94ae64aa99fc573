// An AuthManager on a one-thread runtime against the local service in-process, with an
// in-memory keychain the test can look into.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/manager.hpp"
#include "devservice/service.hpp"

namespace brisel::auth::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets the test keep a handle on the store that the manager owns.
class SharedStore final : public SecureStore {
 public:
  explicit SharedStore(std::shared_ptr<MemorySecureStore> inner) : inner_(std::move(inner)) {}
  std::expected<void, SecureStoreError> store(std::string_view key, std::string_view secret) override {
    return inner_->store(key, secret);
  }
  std::expected<std::string, SecureStoreError> load(std::string_view key) override { return inner_->load(key); }
  std::expected<void, SecureStoreError> remove(std::string_view key) override { return inner_->remove(key); }

 private:
  std::shared_ptr<MemorySecureStore> inner_;
};

inline constexpr std::string_view kRefreshPath = "/api/v1/auth/desktop/refresh";
inline constexpr std::string_view kLogoutPath = "/api/v1/auth/desktop/logout";
inline constexpr std::string_view kStatusPath = "/api/v1/status/realtime";

class AuthFixture : public testing::Test {
 protected:
  explicit AuthFixture(devservice::Options options = {})
      : service_(std::move(options)), work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    user_ = service_.add_user({.email = "ada@brisel.test", .display_name = "Ada", .organization_names = {"Org A"}});
    AppConfig config{service_.api_base_url(), service_.web_app_url(), ""};
    auto created = AuthManager::create(config, std::make_unique<SharedStore>(store_), io_.get_executor(), pool_,
                                       AuthManagerOptions{.api = {.timeout = 5s}});
    if (!created) throw std::runtime_error("auth manager: " + created.error().debug_string());
    auth_ = std::move(*created);
  }

  ~AuthFixture() override {
    work_.reset();
    io_.stop();
    runner_.join();
    pool_.join();
  }

  // Starts an operation on the runtime; the future gives its result.
  template <class T>
  std::future<T> start(asio::awaitable<T> operation) {
    return asio::co_spawn(io_, std::move(operation), asio::use_future);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = start(std::move(operation));
    if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("operation did not finish");
    return future.get();
  }

  template <class T>
  static T finish(std::future<T>& future) {
    if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("operation did not finish");
    return future.get();
  }

  // Everything started so far on the one runtime thread has run up to its first wait.
  void settle() {
    std::promise<void> done;
    asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }

  // A keychain holding a live refresh token of the user's organisation.
  std::string keep_refresh_token() {
    auto tokens = service_.issue_tokens(user_.user_id, user_.organization_ids.front());
    store_->put(kRefreshTokenKey, tokens.refresh_token);
    return tokens.refresh_token;
  }

  // Signed in through a real refresh.
  void sign_in() {
    keep_refresh_token();
    ASSERT_TRUE(run(auth_->refresh_access_token(false)));
    ASSERT_EQ(auth_->state(), SessionState::SignedIn);
  }

  [[nodiscard]] std::size_t count(std::string_view method, std::string_view path) const {
    return service_.requests_to(method, path).size();
  }

  devservice::Service service_;
  devservice::SeededUser user_;
  std::shared_ptr<MemorySecureStore> store_ = std::make_shared<MemorySecureStore>();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::thread runner_;
  std::shared_ptr<AuthManager> auth_;
};

}  // namespace brisel::auth::test

// Running one task on an application's async runtime from a test thread and waiting for it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/app.hpp"

namespace brisel::test {

namespace detail {
template <class T>
boost::asio::awaitable<void> into(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(task));
}
}  // namespace detail

// The task's result; none when it did not end within the limit.
template <class T>
std::optional<T> await_on(const platform::AppHandle& app, boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto out = std::make_shared<std::promise<T>>();
  auto result = out->get_future();
  app.spawn(detail::into(std::move(task), out), "test");
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace brisel::test

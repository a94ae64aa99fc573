// The ring player's waiting calls for tasks of the async runtime: the wait for the
// worker's answer (up to 2 s) happens on the blocking pool, never on a runtime thread.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "notifications/ring.hpp"
#include "support/async.hpp"

namespace brisel::notifications::ring {

[[nodiscard]] inline boost::asio::awaitable<PlaybackStatus> start_ring(std::shared_ptr<RingPlayer> player,
                                                                       std::shared_ptr<boost::asio::thread_pool> pool,
                                                                       std::string label) {
  // Named: g++ 12 destroys a temporary inside a co_await expression twice.
  auto wait = [player, label = std::move(label)]() mutable { return player->start(std::move(label)); };
  co_return co_await support::run_blocking(*pool, std::move(wait));
}

[[nodiscard]] inline boost::asio::awaitable<PlaybackReport> play_message_chime(
    std::shared_ptr<RingPlayer> player, std::shared_ptr<boost::asio::thread_pool> pool) {
  auto wait = [player] { return player->play_message(); };
  co_return co_await support::run_blocking(*pool, std::move(wait));
}

}  // namespace brisel::notifications::ring

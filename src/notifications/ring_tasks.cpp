#include "notifications/ring_tasks.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace brisel::notifications::ring {

namespace asio = boost::asio;

namespace {

// The answer, or none when the worker dropped the reply uncalled (it ended).
template <class T>
asio::awaitable<std::optional<T>> receive_or_none(support::Handoff<T>& reply) {
  try {
    co_return co_await reply.receive();
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::broken_pipe) throw;
  }
  co_return std::nullopt;
}

// The answer handed over, or none at the time-out or when the worker dropped the reply. A
// cancellation of the awaiting task goes on up. (The dropped reply is an answer of its
// own, not a failure: || waits for the first branch that succeeds, which would be the
// timer.)
template <class T>
asio::awaitable<std::optional<T>> within(support::Handoff<T>& reply, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto received = receive_or_none(reply);
  auto expired = timer.async_wait(asio::use_awaitable);
  // Named before it is awaited (the rule in support/async.hpp).
  auto race = std::move(received) || std::move(expired);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // The answer came in the same turn as the limit: it counts.
  if (reply.ready()) {
    auto rest = receive_or_none(reply);
    co_return co_await std::move(rest);
  }
  co_return std::nullopt;
}

}  // namespace

PendingStart::PendingStart(std::shared_ptr<RingPlayer> player, std::string label, const asio::any_io_executor& executor)
    : player_(std::move(player)), reply_(executor) {
  queued_ = player_ && player_->send(RingCommand{RingCommand::Start{std::move(label), reply_.sender()}});
}

asio::awaitable<PlaybackStatus> PendingStart::answer() {
  if (!queued_) {
    if (player_) player_->report_failure("call-ring", PlaybackStatus::WorkerUnavailable);
    co_return PlaybackStatus::WorkerUnavailable;
  }
  const auto limit = player_->reply_timeout();
  auto waited = within(reply_, limit);
  const auto answered = co_await std::move(waited);
  const PlaybackStatus status = answered.value_or(PlaybackStatus::WorkerTimedOut);
  if (status != PlaybackStatus::Started) player_->report_failure("call-ring", status);
  co_return status;
}

asio::awaitable<PlaybackStatus> start_ring(std::shared_ptr<RingPlayer> player, std::string label) {
  PendingStart pending(std::move(player), std::move(label), co_await asio::this_coro::executor);
  auto answered = pending.answer();
  co_return co_await std::move(answered);
}

asio::awaitable<PlaybackReport> play_message_chime(std::shared_ptr<RingPlayer> player) {
  if (!player) co_return PlaybackReport{std::nullopt, PlaybackStatus::WorkerUnavailable, std::nullopt};
  support::Handoff<PlaybackReport> reply(co_await asio::this_coro::executor);
  PlaybackReport report{std::nullopt, PlaybackStatus::WorkerUnavailable, std::nullopt};
  auto ticket = std::make_shared<ChimeTicket>();
  if (player->send(RingCommand{RingCommand::PlayMessage{reply.sender(), ticket}})) {
    const auto limit = player->reply_timeout();
    auto waited = within(reply, limit);
    auto answered = co_await std::move(waited);
    // Not started within the limit: withdrawn from the worker's queue, so it never sounds
    // late and a sound lease for the same notification may still chime. One the worker took
    // already is played (or fails) and its answer counts: the worker answers it, or drops
    // the reply as it ends. (An answer that landed as the limit fired is still there.)
    if (!answered && !ticket->withdraw()) {
      auto rest = receive_or_none(reply);
      answered = co_await std::move(rest);
    }
    report = answered.value_or(PlaybackReport{std::nullopt, PlaybackStatus::WorkerTimedOut, std::nullopt});
  }
  if (report.status != PlaybackStatus::Started) player->report_failure("message-chime", report.status);
  co_return report;
}

}  // namespace brisel::notifications::ring

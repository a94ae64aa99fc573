#include "notifications/shown_store.hpp"

#include <deque>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/atomic_fs.hpp"
#include "core/user_folders.hpp"
#include "notifications/manager.hpp"

namespace brisel::notifications {

ShownStoreWriter::ShownStoreWriter(std::filesystem::path path, BoundedIds ids,
                                   std::weak_ptr<boost::asio::thread_pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)), ids_(std::move(ids)) {}

std::uint64_t ShownStoreWriter::record(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) ids_.insert(id);
  const auto ticket = ++recorded_;
  // One job at a time: a job posted and not yet started, or a write under way (which goes
  // on until the file holds everything), takes this record with it.
  if (queued_ || writing_) return ticket;
  auto pool = pool_.lock();
  if (!pool) return ticket;  // flush() writes it
  queued_ = true;
  boost::asio::post(*pool, [self = shared_from_this()] {
    std::unique_lock job(self->mutex_);
    self->queued_ = false;
    self->drain(job);
  });
  return ticket;
}

void ShownStoreWriter::when_written(std::uint64_t ticket, Answer answer) {
  std::error_code outcome;
  {
    std::lock_guard lock(mutex_);
    if (written_ < ticket) {
      waiting_.emplace(ticket, std::move(answer));
      return;
    }
    outcome = last_error_;
  }
  answer(outcome);
}

void ShownStoreWriter::set_result_listener(Answer listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::error_code ShownStoreWriter::flush() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (written_ >= recorded_) return last_error_;
    if (writing_) {
      idle_.wait(lock);
      continue;
    }
    drain(lock);
  }
}

void ShownStoreWriter::drain(std::unique_lock<std::mutex>& lock) {
  while (!writing_ && written_ < recorded_) {
    writing_ = true;
    const auto ticket = recorded_;
    const std::deque<std::string> ids = ids_.order();
    const Answer listener = listener_;
    lock.unlock();
    const auto error = write_file(seen_store::serialize(ids));
    // Told while this write still counts as under way, so that a flush() that returned
    // leaves no listener running.
    if (listener) listener(error);
    lock.lock();
    writing_ = false;
    written_ = ticket;
    last_error_ = error;
    std::vector<Answer> answered;
    const auto last = waiting_.upper_bound(ticket);
    for (auto it = waiting_.begin(); it != last; ++it) answered.push_back(std::move(it->second));
    waiting_.erase(waiting_.begin(), last);
    idle_.notify_all();
    if (answered.empty()) continue;
    lock.unlock();
    for (auto& answer : answered) answer(error);
    answered.clear();
    lock.lock();
  }
}

std::error_code ShownStoreWriter::write_file(const std::string& text) const {
  if (path_.has_parent_path()) {
    if (auto error = user_folders::make_folders(path_.parent_path())) return error;
  }
  // Synced: a notification recorded shown must stay shown after a crash or a power cut.
  return atomic_fs::write_atomic_synced(path_, text);
}

}  // namespace brisel::notifications

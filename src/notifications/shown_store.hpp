// The file of shown notification ids, kept in step with the ids recorded without any
// recorder waiting on the disk. A record notes its ids in the writer's own copy of the list
// (the newest 512, in the order the manager keeps them) and gets a ticket; the file is
// rewritten whole and synced on a thread pool. Records that come while a write is under way
// are folded into one write after it, so a burst costs a few writes, not one each. A ticket
// is answered once a write that holds its ids has been synced (or has failed): a caller that
// must not go on before its ids would survive a crash waits for that answer, on its own
// executor, holding no thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "notifications/bounded_ids.hpp"

namespace brisel::notifications {

class ShownStoreWriter : public std::enable_shared_from_this<ShownStoreWriter> {
 public:
  using Answer = std::function<void(std::error_code)>;

  // `ids` is what the file holds (or is to hold) at the start. `pool` runs the writes; while
  // it is gone or stopped, flush() writes on its caller's thread.
  ShownStoreWriter(std::filesystem::path path, BoundedIds ids, std::weak_ptr<boost::asio::thread_pool> pool);
  ShownStoreWriter(const ShownStoreWriter&) = delete;
  ShownStoreWriter& operator=(const ShownStoreWriter&) = delete;

  // Adds the ids (in order, the oldest leaving past the capacity) and has them written; the
  // ticket of the write that will hold them. Also when every id was held already: the file
  // is then written again.
  [[nodiscard]] std::uint64_t record(const std::vector<std::string>& ids);

  // Calls `answer` with the write's outcome once a write holding the ticket's ids has ended:
  // at once (on this thread) when one has, else on the thread that wrote. Dropped uncalled
  // when the writer goes first.
  void when_written(std::uint64_t ticket, Answer answer);

  // Called after every write with its outcome, on the writing thread, with no lock held.
  void set_result_listener(Answer listener);

  // Blocks until the file holds everything recorded so far: waits for a write under way,
  // and writes on this thread what no pool thread has taken. The last write's outcome.
  std::error_code flush();

 private:
  // Writes until the file holds every record, unless another thread is writing (that one
  // goes on until it does). Entered and left with the lock held.
  void drain(std::unique_lock<std::mutex>& lock);
  std::error_code write_file(const std::string& text) const;

  const std::filesystem::path path_;
  const std::weak_ptr<boost::asio::thread_pool> pool_;
  std::mutex mutex_;
  std::condition_variable idle_;
  BoundedIds ids_;
  std::uint64_t recorded_ = 0;  // tickets handed out
  std::uint64_t written_ = 0;   // the newest ticket the file holds (or whose write failed)
  bool writing_ = false;
  bool queued_ = false;  // a pool job is posted and has not started
  std::error_code last_error_;
  std::multimap<std::uint64_t, Answer> waiting_;
  Answer listener_;
};

}  // namespace brisel::notifications

/*
 * Replaces a file by writing the new content to a temporary file beside it and renaming that over
 * the target, so a reader finds either the old content or the new, not a mixture. The variants
 * differ in whether they wait for the disk, which permission bits they set, and whether the target
 * is named by path or relative to an open folder. On a failure before or at the rename the
 * temporary file is removed and the target keeps its old content.
 */
#include "core/atomic_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace brisel::atomic_fs {

namespace {
// Separates names within this process, as the pid does between processes. Relaxed order is enough
// because only distinct values matter.
std::atomic<std::uint64_t> TEMP_COUNTER{0};

// Call it directly after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::filesystem::path next_temporary_path(const std::filesystem::path& target) {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  return temporary_path_for(target, pid, TEMP_COUNTER.fetch_add(1, std::memory_order_relaxed));
}

// Writes everything (and, with `sync`, waits until it is on the disk) and closes the
// descriptor.
std::error_code write_all_and_close(int fd, std::string_view bytes, bool sync = false) {
  std::error_code error;
  std::size_t written = 0;
  // write() may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // Interrupted by a signal before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (sync && !error && ::fsync(fd) != 0) error = last_error();
  // The descriptor is closed after a failure too, but the first error is the one reported.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::uint64_t pid,
                                         std::uint64_t counter) {
  std::filesystem::path temp = target;
  // The target's extension is replaced, not extended: "state.json" with pid 42 and counter 3
  // becomes "state.tmp.42.3". Staying in the same folder keeps the rename within one file system.
  temp.replace_extension("tmp." + std::to_string(pid) + "." + std::to_string(counter));
  return temp;
}

namespace {

constexpr unsigned kPrivateMode = 0600;

std::error_code write_through_temporary(const std::filesystem::path& target, std::string_view bytes, bool sync,
                                        unsigned mode) {
  const std::filesystem::path temp = next_temporary_path(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return last_error();
  // The umask only narrows the bits open() gives; a permissive one would have widened 0666.
  std::error_code error;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = last_error();
  // Runs even when fchmod failed, since this call also closes the descriptor.
  const std::error_code written = write_all_and_close(fd, bytes, sync);
  if (!error) error = written;
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) ::unlink(temp.c_str());
  return error;
}

}  // namespace

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_through_temporary(target, bytes, false, kPrivateMode);
}

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  return write_through_temporary(target, bytes, false, mode);
}

std::error_code write_atomic_synced(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic_synced(target, bytes, kPrivateMode);
}

std::error_code write_atomic_synced(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  if (auto error = write_through_temporary(target, bytes, true, mode)) return error;
  // The rename is a change to the folder, so the folder must be synced as well. A bare file name
  // has no parent path and means the current folder.
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error no longer means the old content is still there: the rename has already
  // happened.
  if (fd < 0) return last_error();
  std::error_code error;
  if (::fsync(fd) != 0) error = last_error();
  ::close(fd);
  return error;
}

std::error_code write_atomic_at(int folder_fd, const std::string& name, std::string_view bytes, unsigned mode) {
  const std::string temp = next_temporary_path(name).string();
  // O_EXCL makes an existing file of this name an error instead of overwriting it.
  const int fd = ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return last_error();
  // The process umask could have narrowed the bits; the caller asked for exactly these.
  std::error_code error;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = last_error();
  const std::error_code written = write_all_and_close(fd, bytes);
  if (!error) error = written;
  if (!error && ::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) error = last_error();
  if (error) ::unlinkat(folder_fd, temp.c_str(), 0);
  return error;
}

}  // namespace brisel::atomic_fs

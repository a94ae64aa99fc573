#include "core/atomic_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace brisel::atomic_fs {

namespace {
std::atomic<std::uint64_t> TEMP_COUNTER{0};

std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::uint64_t pid,
                                         std::uint64_t counter) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp." + std::to_string(pid) + "." + std::to_string(counter));
  return temp;
}

std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t counter = TEMP_COUNTER.fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path temp = temporary_path_for(target, pid, counter);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();

  std::error_code error;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) ::unlink(temp.c_str());
  return error;
}

}  // namespace brisel::atomic_fs

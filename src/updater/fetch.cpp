/*
 * Performs blocking HTTPS downloads with libcurl, into a string or a newly created file. Both
 * public fetches fill a Transfer with a size cap and a sink and hand it to perform, which sets up
 * the easy handle, lets run_transfer drive it and turns the outcome into a FetchError. During the
 * run on_body counts bytes and feeds the sink, leaving flags in the Transfer that perform reads
 * afterwards to name the cause. A TransferCancel carries both a flag and an eventfd: the flag
 * decides, the descriptor only ends a wait early.
 */
#include "updater/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace brisel::updater {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// A transfer on a multi handle, taken off it again before either handle is cleaned up.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy)
      : multi_(multi), easy_(easy), attached_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  // A copy would take the same transfer off the multi handle a second time.
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  [[nodiscard]] bool ok() const noexcept { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_;
};

// The static is initialised once even when several threads arrive together, and its result is
// kept: after a failed start every later fetch fails too, without another try.
bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Receives the body; false stops the transfer.
using Sink = std::function<bool(const char* data, std::size_t size)>;

// State shared between perform and on_body. libcurl reports any refused chunk as the same write
// error, so the two flags record which cause it was. `received` never exceeds `cap`.
struct Transfer {
  Sink sink;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool over_cap = false;
  bool sink_failed = false;
};

// A C callback: nothing may throw through it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Subtracting keeps the test free of overflow, since `received` is at most `cap`. With cap 100
  // and 90 received, a chunk of 10 passes and one of 11 is refused whole, before the sink sees any
  // of it.
  if (bytes > transfer->cap - transfer->received) {
    transfer->over_cap = true;
    // Returning a count other than the chunk's size makes libcurl end the transfer.
    return 0;
  }
  transfer->received += bytes;
  try {
    if (!transfer->sink(data, bytes)) {
      transfer->sink_failed = true;
      return 0;
    }
  } catch (...) {
    transfer->sink_failed = true;
    return 0;
  }
  return bytes;
}

// A C callback: ends a transfer that is moving data as soon as the flag is set, between the
// checks of the wait loop.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const TransferCancel*>(user)->cancelled() ? 1 : 0;
}

std::unexpected<FetchError> cancelled() {
  return std::unexpected(FetchError{FetchFailure::Cancelled, "cancelled"});
}

// Runs the transfer to its end on a multi handle of its own rather than with
// curl_easy_perform, whose wait on a silent connection lasts up to a second before anything
// (the progress callback included) can look at the cancel flag: here the flag's wake-up
// descriptor is part of the wait.
std::expected<CURLcode, FetchError> run_transfer(CURL* easy, const TransferCancel* cancel) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return std::unexpected(FetchError{FetchFailure::Transport, "libcurl multi handle unavailable"});
  // Declared after `multi` so that it is destroyed first: the easy handle comes off while the
  // multi handle still exists, on every return path.
  const Attached attached(multi.get(), easy);
  if (!attached.ok()) return std::unexpected(FetchError{FetchFailure::Transport, "libcurl transfer not started"});
  // Without a usable descriptor the count below is 0 and poll gets no extra entry; the flag is
  // then seen when the wait of at most 1000 ms ends.
  curl_waitfd wake{cancel != nullptr ? cancel->wake_fd() : -1, CURL_WAIT_POLLIN, 0};
  const unsigned wake_count = wake.fd >= 0 ? 1 : 0;
  for (;;) {
    // Tested before the first perform as well, so a flag that is already set stops the fetch
    // before it connects.
    if (cancel != nullptr && cancel->cancelled()) return cancelled();
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
      return std::unexpected(FetchError{FetchFailure::Transport, curl_multi_strerror(mc)});
    // No running transfer means ended, not succeeded; the result is in the message read below.
    if (running == 0) break;
    if (const CURLMcode mc = curl_multi_poll(multi.get(), wake_count > 0 ? &wake : nullptr, wake_count, 1000, nullptr);
        mc != CURLM_OK)
      return std::unexpected(FetchError{FetchFailure::Transport, curl_multi_strerror(mc)});
  }
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  return std::unexpected(FetchError{FetchFailure::Transport, "libcurl gave no result"});
}

// Opened close-on-exec: a program the application starts (a web process, the sound player,
// the folder opener) must not inherit the download's connection and hold it open.
curl_socket_t open_socket_closed_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is given at creation because setting it afterwards would leave a moment in which
  // another thread could fork and exec with the socket open.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::expected<void, FetchError> perform(std::string_view url, Transfer& transfer, const FetchOptions& options) {
  if (!is_https_url(url)) return std::unexpected(FetchError{FetchFailure::NotHttps, "not an https URL"});
  if (!curl_ready()) return std::unexpected(FetchError{FetchFailure::Transport, "libcurl could not start"});
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(FetchError{FetchFailure::Transport, "libcurl handle unavailable"});
  CURL* h = handle.get();
  // A string_view need not end in a NUL, which libcurl expects of the URL.
  const std::string url_text(url);
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  // Keeps the first error and skips the options after it, so one check at the end covers them all.
  // curl_easy_setopt is variadic and converts nothing: each value must already have the exact type
  // its option expects, hence 1L and the casts to long and curl_off_t.
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket_closed_on_exec);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, options.max_redirects);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.ca_file) set(CURLOPT_CAINFO, options.ca_file->c_str());
  const TransferCancel* cancel = options.cancel.get();
  if (cancel != nullptr) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, cancel);
  }
  if (rc != CURLE_OK) return std::unexpected(FetchError{FetchFailure::Transport, curl_easy_strerror(rc)});

  const auto finished = run_transfer(h, cancel);
  // Comes before every other result: an abort by on_progress would otherwise look like a transport
  // failure. A transfer that completed just as the flag was set also counts as cancelled.
  if (cancel != nullptr && cancel->cancelled()) return cancelled();
  if (!finished) return std::unexpected(finished.error());
  rc = *finished;
  // An announced length above the cap gives libcurl's own code; an unannounced one is caught by
  // on_body and shows only in the flag. Both flags must be read before the general test of `rc`,
  // which would report a plain write error.
  if (transfer.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(FetchError{FetchFailure::TooLarge, "answer larger than allowed"});
  if (transfer.sink_failed) return std::unexpected(FetchError{FetchFailure::Storage, "could not store the answer"});
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return std::unexpected(FetchError{FetchFailure::NotHttps, "redirected away from https"});
  if (rc != CURLE_OK) {
    const bool untrusted = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE;
    return std::unexpected(FetchError{untrusted ? FetchFailure::Untrusted : FetchFailure::Transport,
                                      error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The body of such an answer has already gone through the sink, so a download file may now hold
  // an error page.
  if (status != 200) return std::unexpected(FetchError{FetchFailure::Status, "HTTP " + std::to_string(status), status});
  return {};
}

struct FdCloser {
  int fd = -1;
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TransferCancel::TransferCancel() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TransferCancel::~TransferCancel() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TransferCancel::cancel() noexcept {
  // Set before the write below, so that a loop woken by the descriptor finds the flag already
  // true.
  cancelled_.store(true);
  if (wake_fd_ < 0) return;
  // Never read back: the descriptor stays readable and wakes every wait that comes later.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

bool TransferCancel::cancelled() const noexcept {
  return cancelled_.load();
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::expected<std::string, FetchError> fetch_text(std::string_view url, std::size_t cap, const FetchOptions& options) {
  std::string body;
  Transfer transfer;
  transfer.cap = cap;
  // If append throws for lack of memory, on_body catches it and the fetch ends as a Storage
  // failure.
  transfer.sink = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  if (auto done = perform(url, transfer, options); !done) return std::unexpected(std::move(done.error()));
  return body;
}

std::expected<void, FetchError> fetch_to_file(std::string_view url, const std::filesystem::path& file,
                                              std::uint64_t cap, const FetchOptions& options) {
  // O_EXCL refuses an existing name, links included. The file is made before perform looks at the
  // URL, so even a refused URL leaves an empty file behind.
  FdCloser out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(FetchError{FetchFailure::Storage, "could not create the download file"});
  Transfer transfer;
  transfer.cap = cap;
  transfer.sink = [fd = out.fd](const char* data, std::size_t size) {
    // write may take only part of the chunk: of 16 bytes with 10 written, the next round starts at
    // the 11th with 6 left.
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  if (auto done = perform(url, transfer, options); !done) return done;
  // Success is reported only after the data has been flushed, so write errors that surface late
  // still fail the download.
  if (::fsync(out.fd) != 0) return std::unexpected(FetchError{FetchFailure::Storage, "could not flush the download"});
  return {};
}

}  // namespace brisel::updater

// Records what a null sink of the test session plays, through its monitor, as 16-bit mono
// samples at 48 kHz, and looks for a sound (or for quiet) in the recording while it grows.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/own_sink.hpp"
#include "support/signal.hpp"

namespace brisel::test {

// How long a sound may take to reach a sink's monitor, or to leave it: a busy machine's sound
// server may take seconds to start a stream. Only a failing test waits it out.
inline constexpr std::chrono::milliseconds kSoundArrivalLimit{30'000};

class SinkRecorder {
 public:
  static constexpr double kRate = 48'000.0;
  using Samples = std::vector<std::int16_t>;

  // Returns once the recorder is taking samples (or, if it never does, after the time a busy
  // machine's sound server may take to start a stream).
  explicit SinkRecorder(const std::string& sink) {
    // A file of its own, made here: one left by an earlier program of the same process id
    // would count as a recorder taking samples, and hold that program's sounds.
    std::string path = (std::filesystem::temp_directory_path() / "brisel-sink-XXXXXX.raw").string();
    const int made = ::mkstemps(path.data(), 4);
    if (made >= 0) ::close(made);
    file_ = path;
    const std::string device = "--device=" + sink + ".monitor";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // not past a test that crashed
      // A small latency: with the default fragment size almost nothing reaches the file.
      ::execlp("parecord", "parecord", "--raw", "--latency-msec=20", "--format=s16le", "--rate=48000", "--channels=1",
               device.c_str(), file_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kSoundArrivalLimit;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline && std::filesystem::file_size(file_, ec) < 960)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;
  ~SinkRecorder() { stop(); }

  static constexpr std::size_t samples_in(std::chrono::milliseconds span) {
    return static_cast<std::size_t>(span.count()) * 48;
  }

  // Every sample taken so far; the recording goes on.
  const Samples& taken() {
    std::ifstream in(file_, std::ios::binary | std::ios::ate);
    if (!in) return samples_;
    const auto size = static_cast<std::uintmax_t>(in.tellg());
    // Only whole samples: parecord may be half-way through writing one.
    const std::uintmax_t whole = size > bytes_read_ ? (size - bytes_read_) / 2 * 2 : 0;
    std::vector<char> bytes(whole);
    in.seekg(static_cast<std::streamoff>(bytes_read_));
    if (whole == 0 || !in.read(bytes.data(), static_cast<std::streamsize>(whole))) return samples_;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                   (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    bytes_read_ += whole;
    return samples_;
  }

  // Where the recording stands now, for find_stretch's `from`.
  std::size_t mark() { return taken().size(); }

  // Watches the recording grow, for at most `limit`, until a stretch `span` long that starts
  // at or after sample `from` satisfies `wanted`. Every such stretch is looked at, 50 ms
  // apart, however late the poll runs, so a short sound cannot slip between two looks.
  // Returns the stretch found, or else the last one looked at (empty when the recording never
  // grew that long), for the failure's message.
  Samples find_stretch(std::chrono::milliseconds span, std::chrono::milliseconds limit,
                       const std::function<bool(const Samples&)>& wanted, std::size_t from = 0) {
    constexpr std::size_t kStep = 2'400;
    const std::size_t length = samples_in(span);
    std::size_t end = from + length;
    Samples last;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool final_look = std::chrono::steady_clock::now() > deadline;
      const auto& all = taken();
      for (; end <= all.size(); end += kStep) {
        last.assign(all.begin() + static_cast<std::ptrdiff_t>(end - length), all.begin() + static_cast<std::ptrdiff_t>(end));
        if (wanted(last)) return last;
      }
      if (final_look) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Ends the recording and returns every sample taken.
  Samples stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      (void)taken();
      std::error_code ec;
      std::filesystem::remove(file_, ec);
    }
    return samples_;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  std::uintmax_t bytes_read_ = 0;
  Samples samples_;
};

// Nothing louder than the faintest hiss over the whole stretch.
inline bool quiet(const SinkRecorder::Samples& samples) { return !samples.empty() && peak(samples) < 300; }

// Loud, and each note clearly stronger than a tone the product's sounds never use.
inline bool notes_heard(const SinkRecorder::Samples& samples, std::initializer_list<double> notes) {
  if (peak(samples) < 4'000) return false;
  const double control = tone_strength(samples, 300.0, SinkRecorder::kRate);
  return std::ranges::all_of(
      notes, [&](double note) { return tone_strength(samples, note, SinkRecorder::kRate) > 3 * control + 20; });
}

}  // namespace brisel::test

// Records what a null sink of the test session plays, through its monitor, as 16-bit mono
// samples at 48 kHz.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/own_sink.hpp"

namespace brisel::test {

class SinkRecorder {
 public:
  static constexpr double kRate = 48'000.0;

  // Returns once the recorder is taking samples (or after a few seconds if it never does).
  explicit SinkRecorder(const std::string& sink) {
    static int counter = 0;
    file_ = std::filesystem::temp_directory_path() /
            ("brisel-sink-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".raw");
    const std::string device = "--device=" + sink + ".monitor";
    pid_ = ::fork();
    if (pid_ == 0) {
      // A small latency: with the default fragment size almost nothing reaches the file.
      ::execlp("parecord", "parecord", "--raw", "--latency-msec=20", "--format=s16le", "--rate=48000", "--channels=1",
               device.c_str(), file_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline && std::filesystem::file_size(file_, ec) < 960)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;
  ~SinkRecorder() { stop(); }

  // Ends the recording and returns every sample taken.
  std::vector<std::int16_t> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::vector<std::int16_t> samples;
    std::ifstream in(file_, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                  (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    return samples;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

}  // namespace brisel::test

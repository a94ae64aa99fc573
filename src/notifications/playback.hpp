// What became of one request for a sound, in the words the diagnostics and the service's
// sound-lease answers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisel::notifications {

enum class PlaybackStatus : std::uint8_t {
  Started = 0,
  OutputUnavailable = 1,         // the default audio output could not be opened
  SinkUnavailable = 2,           // no playback stream could be made on it
  DecodeFailed = 3,              // the built-in sound did not decode as WAV
  FileUnavailable = 4,           // the sound folder or file could not be made
  NativeProcessUnavailable = 5,  // no system sound player could be started
  NativeProcessFailed = 6,       // the player failed at once, or its state could not be read
  WorkerUnavailable = 7,         // no worker took the command
  WorkerTimedOut = 8,            // no answer from the worker in time
};

enum class PlaybackRenderer : std::uint8_t { Platform = 0, InProcess = 1 };

// The answer to a message chime.
struct PlaybackReport {
  std::optional<PlaybackRenderer> renderer;         // what is playing it; none when nothing plays
  PlaybackStatus status = PlaybackStatus::Started;  // or the failure of the last attempt
  std::optional<PlaybackStatus> platform_reason;    // why the system player was not used
  friend bool operator==(const PlaybackReport&, const PlaybackReport&) = default;
};

// "Started", "WorkerTimedOut", ...: the status as printed.
[[nodiscard]] std::string_view status_name(PlaybackStatus status) noexcept;

// "playback_started", "worker_timed_out", ...
[[nodiscard]] std::string_view reason_word(PlaybackStatus status) noexcept;

// "platform", or the word naming the in-process output.
[[nodiscard]] std::string_view renderer_word(PlaybackRenderer renderer) noexcept;

}  // namespace brisel::notifications

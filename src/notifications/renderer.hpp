// The seam between the ring worker and whatever makes sound: a renderer starts one of the
// built-in sounds and hands back the playing sound, which stops when destroyed.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "notifications/playback.hpp"
#include "notifications/sounds.hpp"

namespace brisel::notifications {

enum class Repeat : std::uint8_t { Once, Loop };

// One sound that is playing. Destroying it stops the sound and releases everything it
// holds (children reaped, threads joined, streams closed) before the destructor returns.
class Playback {
 public:
  virtual ~Playback() = default;
  // A sound played once is finished when it has played out; a looping one when it can
  // no longer sound (its player could not be restarted).
  [[nodiscard]] virtual bool finished() = 0;
};

class SoundRenderer {
 public:
  virtual ~SoundRenderer() = default;
  // Called on the ring worker's thread only.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Playback>, PlaybackStatus> play(BuiltInSound sound,
                                                                                      Repeat repeat) = 0;
};

// Writes the audio-failed line for a label ("call-ring", "message-chime", "call-ring-loop").
using FailureLine = std::function<void(std::string_view label, PlaybackStatus status)>;

// "[brisel-desktop-audio-failed] label=<label> status=<status name>\n"
[[nodiscard]] std::string audio_failed_line(std::string_view label, PlaybackStatus status);

// Writes that line to standard error in one write.
void write_audio_failed_line(std::string_view label, PlaybackStatus status);

}  // namespace brisel::notifications

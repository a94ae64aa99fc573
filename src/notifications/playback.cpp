/*
 * Maps playback results and renderers to fixed words through stateless switches and a comparison.
 * The views point to string literals, so they stay valid for the whole run and nothing is
 * allocated.
 */
#include "notifications/playback.hpp"

namespace brisel::notifications {

// Spells the enumerator's own name; reason_word has the snake_case form.
std::string_view status_name(PlaybackStatus status) noexcept {
  switch (status) {
    case PlaybackStatus::Started:
      return "Started";
    case PlaybackStatus::OutputUnavailable:
      return "OutputUnavailable";
    case PlaybackStatus::SinkUnavailable:
      return "SinkUnavailable";
    case PlaybackStatus::DecodeFailed:
      return "DecodeFailed";
    case PlaybackStatus::FileUnavailable:
      return "FileUnavailable";
    case PlaybackStatus::NativeProcessUnavailable:
      return "NativeProcessUnavailable";
    case PlaybackStatus::NativeProcessFailed:
      return "NativeProcessFailed";
    case PlaybackStatus::WorkerUnavailable:
      return "WorkerUnavailable";
    case PlaybackStatus::WorkerTimedOut:
      return "WorkerTimedOut";
  }
  // Reached only by a value outside the listed cases. With no default label, a compiler can warn
  // when a new status is not handled.
  return "Unknown";
}

// Not a mechanical respelling of status_name: NativeProcessFailed becomes
// "platform_player_failed", so a new status needs its word chosen in both switches.
std::string_view reason_word(PlaybackStatus status) noexcept {
  switch (status) {
    case PlaybackStatus::Started:
      return "playback_started";
    case PlaybackStatus::OutputUnavailable:
      return "output_unavailable";
    case PlaybackStatus::SinkUnavailable:
      return "sink_unavailable";
    case PlaybackStatus::DecodeFailed:
      return "decode_failed";
    case PlaybackStatus::FileUnavailable:
      return "file_unavailable";
    case PlaybackStatus::NativeProcessUnavailable:
      return "platform_player_unavailable";
    case PlaybackStatus::NativeProcessFailed:
      return "platform_player_failed";
    case PlaybackStatus::WorkerUnavailable:
      return "worker_unavailable";
    case PlaybackStatus::WorkerTimedOut:
      return "worker_timed_out";
  }
  return "unknown";
}

std::string_view renderer_word(PlaybackRenderer renderer) noexcept {
  // Any renderer other than Platform is reported as "libpulse", including one added later.
  return renderer == PlaybackRenderer::Platform ? "platform" : "libpulse";
}

}  // namespace brisel::notifications

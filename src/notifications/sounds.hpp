// The application's two built-in sounds, embedded in the program as complete WAV files,
// and the decoder that turns such a file into samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brisel::notifications {

enum class BuiltInSound : std::uint8_t { Ringtone, Message };

namespace sounds {

// The whole WAV file (44-byte header, PCM 16-bit mono 44.1 kHz).
[[nodiscard]] std::string_view wav_bytes(BuiltInSound sound) noexcept;

// "ringtone" or "message": the file name without ".wav".
[[nodiscard]] std::string_view name(BuiltInSound sound) noexcept;

// What the sound is to the sound server, so that its volume and the desktop's rules for
// ringing and event sounds apply (and music ducks under a ring) rather than those for
// music: the ring is a phone stream, the chime an event. The same role in the two
// vocabularies: PipeWire's node property ("Communication", "Notification") and the
// pulse protocol's ("phone", "event"), which PipeWire's pulse service maps onto each other.
[[nodiscard]] std::string_view pipewire_media_role(BuiltInSound sound) noexcept;
[[nodiscard]] std::string_view pulse_media_role(BuiltInSound sound) noexcept;

struct DecodedSound {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

// PCM 16-bit with one or two channels; chunks other than "fmt " and "data" are skipped.
// None for anything else, for a chunk that runs past the end, and for no samples at all.
[[nodiscard]] std::optional<DecodedSound> decode_wav(std::string_view bytes);

}  // namespace sounds
}  // namespace brisel::notifications

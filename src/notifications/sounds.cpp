/*
 * Serves the embedded sounds as views over static arrays and decodes WAV bytes into samples. The
 * views own nothing and stay valid for the whole run. The decoder walks the chunks in file order,
 * keeps the format it finds, and fills in the samples at the first "data" chunk. Its integer
 * readers check no bounds, so each range is proved before they are called.
 */
#include "notifications/sounds.hpp"

#include <cstddef>

namespace brisel::notifications::sounds {

namespace data {
extern const unsigned char kRingtoneWav[];
extern const std::size_t kRingtoneWavSize;
extern const unsigned char kMessageWav[];
extern const std::size_t kMessageWavSize;
}  // namespace data

namespace {

std::string_view as_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Little-endian whatever the host's order: bytes 44 AC 00 00 give 0xAC44, 44100. The caller
// guarantees four bytes from `at`.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::string_view wav_bytes(BuiltInSound sound) noexcept {
  return sound == BuiltInSound::Ringtone ? as_text(data::kRingtoneWav, data::kRingtoneWavSize)
                                         : as_text(data::kMessageWav, data::kMessageWavSize);
}

std::string_view name(BuiltInSound sound) noexcept {
  return sound == BuiltInSound::Ringtone ? "ringtone" : "message";
}

std::string_view pipewire_media_role(BuiltInSound sound) noexcept {
  return sound == BuiltInSound::Ringtone ? "Communication" : "Notification";
}

std::string_view pulse_media_role(BuiltInSound sound) noexcept {
  return sound == BuiltInSound::Ringtone ? "phone" : "event";
}

std::optional<DecodedSound> decode_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
  // The RIFF size may not claim more than the file holds.
  if (static_cast<std::uint64_t>(u32_at(bytes, 4)) + 8 > bytes.size()) return std::nullopt;
  // The size field leaves out the first 8 bytes: 40 means the chunks end at 48. Bytes after that
  // are ignored.
  const std::size_t end = static_cast<std::size_t>(u32_at(bytes, 4)) + 8;

  std::optional<DecodedSound> format;
  std::size_t block_align = 0;
  std::size_t at = 12;
  while (at + 8 <= end) {
    const std::string_view id = bytes.substr(at, 4);
    const std::size_t size = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    // Compared by subtraction, which cannot wrap, since the loop condition keeps body at or below
    // end.
    if (size > end - body) return std::nullopt;
    if (id == "fmt ") {
      if (size < 16) return std::nullopt;
      const std::uint16_t encoding = u16_at(bytes, body);
      const std::uint16_t channels = u16_at(bytes, body + 2);
      const std::uint32_t rate = u32_at(bytes, body + 4);
      const std::uint32_t byte_rate = u32_at(bytes, body + 8);
      const std::uint16_t align = u16_at(bytes, body + 12);
      const std::uint16_t bits = u16_at(bytes, body + 14);
      // Stereo at 48000 Hz needs align 4 and byte rate 192000. The range checks come first, so the
      // product cannot overflow.
      if (encoding != 1 || bits != 16 || channels < 1 || channels > 2 || rate < 8'000 || rate > 192'000 ||
          align != channels * 2 || byte_rate != rate * align)
        return std::nullopt;
      format = DecodedSound{rate, channels, {}};
      block_align = align;
    } else if (id == "data") {
      // A "data" chunk ahead of "fmt " is refused, which also keeps block_align from being zero in
      // the remainder. Whole frames only, so size is even below.
      if (!format || size == 0 || size % block_align != 0) return std::nullopt;
      format->samples.resize(size / 2);
      for (std::size_t i = 0; i < format->samples.size(); ++i)
        format->samples[i] = static_cast<std::int16_t>(u16_at(bytes, body + 2 * i));
      return format;
    }
    // A 5-byte chunk advances by 6. This may step one past end, which the loop condition
    // tolerates.
    at = body + size + (size & 1U);  // chunks are padded to an even size
  }
  // No "data" chunk was met, even if a valid format was.
  return std::nullopt;
}

}  // namespace brisel::notifications::sounds

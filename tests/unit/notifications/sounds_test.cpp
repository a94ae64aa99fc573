/*
 * Checks the two built-in sounds first as raw bytes and then as audio, and after that tries the
 * WAV decoder on small files built by hand. The audio tests decode the same bytes the header test
 * reads, then measure pitch and peak over ranges of samples. At 44,100 samples a second those
 * ranges are times: 441 samples are 10 ms.
 */
#include "notifications/sounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "support/signal.hpp"

namespace brisel::notifications::sounds {
namespace {

// Reads four bytes, lowest first, as WAV stores its numbers. The step through unsigned char
// matters where char is signed: a byte such as 0xFF would otherwise widen to a negative number and
// set the higher bits too. The caller must leave four bytes after the offset.
std::uint32_t u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

double strength(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to, double hz) {
  return test::tone_strength(s, hz, 44'100.0, from, to);
}

int peak(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  return test::peak(s, from, to);
}

// The note that is strongest in a stretch, of the four the sounds use.
double loudest_note(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  // A note must be strictly stronger to win, so a stretch with no strength at any of the four
  // gives 0. The result is one of the literals, not a measured pitch, which is why the tests can
  // compare it with EXPECT_EQ.
  double best = 0, best_hz = 0;
  for (const double hz : {523.25, 659.25, 783.99, 1046.50}) {
    const double v = strength(s, from, to, hz);
    if (v > best) best = v, best_hz = hz;
  }
  return best_hz;
}

TEST(BuiltInSounds, HaveTheCanonicalHeaderAndSizes) {
  struct Case {
    BuiltInSound sound;
    std::size_t size;
    std::string name;
  };
  for (const auto& c :
       std::vector<Case>{{BuiltInSound::Ringtone, 144'692, "ringtone"}, {BuiltInSound::Message, 37'528, "message"}}) {
    const std::string_view b = wav_bytes(c.sound);
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(name(c.sound), c.name);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size leaves out the 8 bytes up to its own end, the data size the whole 44-byte
    // header. For the ringtone that is 144,684 and 144,648, and the latter makes 72,324 samples of
    // two bytes.
    EXPECT_EQ(u32(b, 4), c.size - 8);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16U);
    // The length is spelled out because the literal holds zero bytes, which would end a plain
    // string comparison early.
    EXPECT_EQ(b.substr(20, 4), std::string_view("\x01\x00\x01\x00", 4));  // PCM, mono
    EXPECT_EQ(u32(b, 24), 44'100U);
    EXPECT_EQ(u32(b, 28), 88'200U);
    EXPECT_EQ(b.substr(32, 4), std::string_view("\x02\x00\x10\x00", 4));  // block 2, 16 bits
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), c.size - 44);
  }
}

TEST(BuiltInSounds, RingtoneIsARisingArpeggioThenSilence) {
  const auto ring = decode_wav(wav_bytes(BuiltInSound::Ringtone));
  ASSERT_TRUE(ring);
  const auto& s = ring->samples;
  ASSERT_EQ(s.size(), 72'324U);
  const double notes[] = {523.25, 659.25, 783.99, 1046.50};
  // A tone lasts 7,056 samples, or 160 ms, so the four end at sample 28,224, where the silence
  // checked below begins. A loud start and a quiet end show that the tones fade.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t from = i * 7'056;
    EXPECT_EQ(loudest_note(s, from, from + 7'056), notes[i]) << "tone " << i;
    EXPECT_NEAR(peak(s, from, from + 441), 27'400, 1'500) << "tone " << i;           // first 10 ms
    EXPECT_NEAR(peak(s, from + 6'500, from + 6'900), 5'900, 1'200) << "tone " << i;  // near its end
  }
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(peak(s, 28'224, s.size()), 0);
}

TEST(BuiltInSounds, ChimeIsG5JoinedByC6) {
  const auto chime = decode_wav(wav_bytes(BuiltInSound::Message));
  ASSERT_TRUE(chime);
  const auto& s = chime->samples;
  ASSERT_EQ(s.size(), 18'742U);
  EXPECT_EQ(loudest_note(s, 0, 3'528), 783.99);
  EXPECT_EQ(loudest_note(s, 12'000, s.size()), 1046.50);
  // The second note enters at sample 3,528 (80 ms). The first must still ring after that, so it is
  // measured against 659.25 Hz, a note the chime does not use.
  EXPECT_GT(strength(s, 3'600, 9'000, 783.99), strength(s, 3'600, 9'000, 659.25) * 5);  // both sound together
  EXPECT_NEAR(peak(s, 0, 441), 18'300, 1'500);
  EXPECT_NEAR(peak(s, 3'300, 3'528), 9'500, 1'500);
  EXPECT_GT(peak(s, 3'528, 6'000), 24'000);
  EXPECT_LE(peak(s, 0, s.size()), 32'767);
  EXPECT_NEAR(peak(s, s.size() - 200, s.size()), 2'500, 800);
}

// Builds a WAV file with consistent sizes from whatever format values it is given, even ones the
// decoder must refuse. The extra chunk goes before "fmt ", which moves the later fields away from
// their usual offsets.
std::string wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::string data,
                std::string extra_chunk = {}) {
  auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto u32s = [&](std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v & 0xFFFF)) + u16(static_cast<std::uint16_t>(v >> 16));
  };
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  std::string body = "WAVE" + extra_chunk + "fmt " + u32s(16) + u16(format) + u16(channels) + u32s(rate) +
                     u32s(rate * align) + u16(align) + u16(bits) + "data" +
                     u32s(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + u32s(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(DecodeWav, ReadsPcm16AndRefusesEverythingElse) {
  const std::string two_samples("\x01\x00\xFF\xFF", 4);
  auto mono = decode_wav(wav(1, 1, 44'100, 16, two_samples));
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->samples, (std::vector<std::int16_t>{1, -1}));
  auto stereo = decode_wav(wav(1, 2, 48'000, 16, two_samples));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->channels, 2);
  EXPECT_EQ(stereo->sample_rate, 48'000U);
  // The chunk has 3 bytes of content and a pad byte, since RIFF chunks start at even offsets. The
  // literal is split so that "abc" is not read as part of the hex escape before it.
  EXPECT_TRUE(decode_wav(wav(1, 1, 44'100, 16, two_samples,
                             std::string("LIST\x03\x00\x00\x00"
                                         "abc\x00",
                                         12))));

  struct Case {
    std::string name;
    std::string bytes;
  };
  // The good file has 48 bytes, with the RIFF size 40 at offset 4 and the data size 4 at offset
  // 40. Writing 127 and 64 there claims more than the file holds.
  const std::string good = wav(1, 1, 44'100, 16, two_samples);
  std::string riff_too_long = good;
  riff_too_long[4] = static_cast<char>(0x7F);
  std::string data_too_long = good;
  data_too_long[40] = static_cast<char>(0x40);
  // Where a row is about one format value, the rest is kept consistent: the six-channel file has
  // 12 data bytes, exactly one frame of six 16-bit samples, so a refusal cannot come from a
  // partial frame.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"truncated header", good.substr(0, 30)},
      {"riff beyond the file", riff_too_long},
      {"data beyond the file", data_too_long},
      {"float", wav(3, 1, 44'100, 32, two_samples)},
      {"8 bit", wav(1, 1, 44'100, 8, two_samples)},
      {"no channels", wav(1, 0, 44'100, 16, two_samples)},
      {"six channels", wav(1, 6, 44'100, 16, std::string(12, '\0'))},
      {"odd data", wav(1, 1, 44'100, 16, std::string(3, '\0'))},
      {"no samples", wav(1, 1, 44'100, 16, "")},
      {"silly rate", wav(1, 1, 1, 16, two_samples)},
      {"not wave", std::string("RIFF\x04\x00\x00\x00WAVX", 12)},
      {"data before fmt", std::string("RIFF\x0e\x00\x00\x00WAVEdata\x02\x00\x00\x00\x01\x00", 22)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_wav(c.bytes)) << c.name;
}

}  // namespace
}  // namespace brisel::notifications::sounds

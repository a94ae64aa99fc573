/*
 * Draws the random values of one sign-in through an injected source and encodes them as text.
 * generate takes three tokens and then sixteen bytes for the device id, and returns the first
 * failure as an error text, so a caller gets either a full set of proofs or none.
 */
#include "auth/pkce.hpp"

#include <array>

#include "support/crypto.hpp"

namespace brisel::auth::pkce {
namespace {

constexpr std::string_view kRandomFailed = "the random source failed";

std::string uuid_v4(std::array<std::uint8_t, 16> bytes) {
  // The high digit of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant:
  // 0xFF turns into 0x4F here and into 0xBF below.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace

RandomSource system_random() {
  return [](std::span<std::uint8_t> out) {
    auto bytes = support::random_bytes(out.size());
    if (!bytes || bytes->size() != out.size()) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
  };
}

std::expected<std::string, std::string> random_token(const RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random || !random(bytes)) return std::unexpected(std::string(kRandomFailed));
  return support::base64url_encode(bytes);
}

std::string code_challenge_s256(std::string_view verifier) {
  const auto digest = support::sha256(verifier);
  return support::base64url_encode(digest);
}

std::expected<LoginProofs, std::string> generate(const RandomSource& random) {
  LoginProofs proofs;
  auto verifier = random_token(random);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = random_token(random);
  if (!state) return std::unexpected(state.error());
  auto nonce = random_token(random);
  if (!nonce) return std::unexpected(nonce.error());
  std::array<std::uint8_t, 16> id{};
  // An empty source can't get this far: random_token has already refused it, whereas calling it
  // here would throw.
  if (!random(id)) return std::unexpected(std::string(kRandomFailed));
  // Hash the verifier before the next line moves its text away.
  proofs.code_challenge = code_challenge_s256(*verifier);
  proofs.code_verifier = std::move(*verifier);
  proofs.state = std::move(*state);
  proofs.device_nonce = std::move(*nonce);
  proofs.device_id = uuid_v4(id);
  return proofs;
}

}  // namespace brisel::auth::pkce

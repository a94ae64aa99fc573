// Proofs of one desktop sign-in: a proof-key exchange with the S256 method (RFC 7636),
// a state, a device nonce and a device id. They live only in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace brisel::auth {

struct LoginProofs {
  std::string state;
  std::string device_nonce;
  std::string code_verifier;
  std::string code_challenge;
  std::string device_id;

  friend bool operator==(const LoginProofs&, const LoginProofs&) = default;
};

namespace pkce {

// Fills the span with random bytes; false when the source failed. Tests inject their own.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's random source.
[[nodiscard]] RandomSource system_random();

// 32 random bytes in unpadded URL-safe Base64: always 43 characters.
[[nodiscard]] std::expected<std::string, std::string> random_token(const RandomSource& random);

// SHA-256 of the verifier, in unpadded URL-safe Base64.
[[nodiscard]] std::string code_challenge_s256(std::string_view verifier);

// Draws verifier, state and nonce in that order and a version 4 UUID; the first failed
// draw ends it with no later draw made.
[[nodiscard]] std::expected<LoginProofs, std::string> generate(const RandomSource& random);

}  // namespace pkce
}  // namespace brisel::auth

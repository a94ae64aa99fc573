// Random bytes, SHA-256 and Base64 on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::support {

// Bytes from the operating system's random source; none when it fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t count);

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view data);

// RFC 4648 §5 alphabet, no padding.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> data);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// RFC 4648 §4 alphabet with padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> data);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Compares two byte strings in time that depends only on the longer length.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace brisel::support

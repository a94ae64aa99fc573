// Minisign signatures as update packages carry them: Ed25519 over the BLAKE2b-512 hash of
// the file, under a key named by its 8-byte id, plus a second signature that binds the
// trusted comment to the first one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Texts are fixed phrases: they never quote the input.
struct Error {
  std::string text;
};

// The public key file ("untrusted comment: …" line, then the Base64 key line).
[[nodiscard]] std::expected<PublicKey, Error> parse_public_key_file(std::string_view text);
// The same file, Base64-encoded as a whole: the form the build setting holds.
[[nodiscard]] std::expected<PublicKey, Error> parse_public_key_setting(std::string_view base64_text);

// A signature file of the hashed kind. The legacy kind (a signature over the raw file) is
// refused: the hashed kind is the only one this program produces.
[[nodiscard]] std::expected<Signature, Error> parse_signature_file(std::string_view text);

// Checks, in this order: the key id, the signature over the hash of the file, the
// signature over the trusted comment. The file is read in blocks, never whole.
[[nodiscard]] std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                                     const std::filesystem::path& file);

// The value of the field `name` ("version", "file", …) of a trusted comment made of
// tab-separated "name:value" fields; none when it is missing or given twice.
[[nodiscard]] std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name);
[[nodiscard]] std::optional<std::string> trusted_version(std::string_view trusted_comment);

}  // namespace brisel::updater::minisign

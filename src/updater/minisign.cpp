/*
 * Parses minisign public keys and signature files, and checks a file against them with libsodium.
 * Each text is split into lines, decoded from Base64 and checked for length before its bytes go
 * into fixed-size arrays. `verify_file` then hashes the file and checks two signatures with the
 * same key: one over the hash, one over the first signature and the trusted comment. Fields read
 * from that comment are vouched for by the key only once `verify_file` has succeeded, since
 * parsing alone proves nothing.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "support/crypto.hpp"

namespace brisel::updater::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::array<std::uint8_t, 2> kEd25519 = {'E', 'd'};
constexpr std::array<std::uint8_t, 2> kHashedEd25519 = {'E', 'D'};
// Algorithm tag, key id, then the key: 42 bytes, with the fields at offsets 0, 2 and 10. The
// signature line has the same layout with a 64-byte signature, 74 bytes in all.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// A comment line is short; a file far beyond this is not a key or signature file.
constexpr std::size_t kMaxFileText = 4096;

std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

// The static runs the initialisation once, even with several threads. `sodium_init` returns 1 when
// the library was already initialised, so only a negative result is a failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split at "\n", each without a trailing "\r"; a final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; "a\n\n"
  // gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Does no bounds check: the caller must already know that `bytes` holds at least `offset` + N
// bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

std::expected<PublicKey, Error> parse_key_line(std::string_view line) {
  const auto bytes = support::base64_decode(line);
  // The exact length is settled first, which keeps the tag comparison and both copies below within
  // the buffer.
  if (!bytes || bytes->size() != kKeyBytes) return fail("public key: not a key line");
  if (!std::equal(kEd25519.begin(), kEd25519.end(), bytes->begin())) return fail("public key: unknown algorithm");
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

// Computes an unkeyed 64-byte BLAKE2b hash, reading in 64 KiB blocks so that memory use does not
// grow with the file.
bool hash_file(const std::filesystem::path& file, std::array<std::uint8_t, crypto_generichash_BYTES_MAX>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, out.size()) != 0) return false;
  std::vector<char> block(64 * 1024);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count; they are hashed before the loop tests the stream again.
    const auto got = in.gcount();
    if (got > 0 && crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                             static_cast<unsigned long long>(got)) != 0)
      return false;
  }
  // End of file also stops the loop, so `bad()` is what tells a read error apart; without it the
  // hash of a partly read file would be returned.
  if (in.bad()) return false;
  return crypto_generichash_final(&state, out.data(), out.size()) == 0;
}

}  // namespace

std::expected<PublicKey, Error> parse_public_key_file(std::string_view text) {
  if (text.size() > kMaxFileText) return fail("public key: too long");
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail("public key: not a key file");
  return parse_key_line(lines[1]);
}

// The setting is a whole key file encoded once more, so the key line inside it is Base64 within
// Base64.
std::expected<PublicKey, Error> parse_public_key_setting(std::string_view base64_text) {
  const auto bytes = support::base64_decode(base64_text);
  if (!bytes) return fail("public key: setting is not Base64");
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<Signature, Error> parse_signature_file(std::string_view text) {
  if (text.size() > kMaxFileText) return fail("signature: too long");
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return fail("signature: not a signature file");
  const auto sig = support::base64_decode(lines[1]);
  if (!sig || sig->size() != kSignatureBytes) return fail("signature: malformed signature line");
  // The "Ed" kind signs the file's own bytes, while `verify_file` checks only a signature over the
  // hash, so it is refused here with its own message.
  if (std::equal(kEd25519.begin(), kEd25519.end(), sig->begin())) return fail("signature: legacy kind refused");
  if (!std::equal(kHashedEd25519.begin(), kHashedEd25519.end(), sig->begin()))
    return fail("signature: unknown algorithm");
  const auto global = support::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("signature: malformed trusted comment signature");
  Signature out;
  copy_into(out.key_id, *sig, 2);
  copy_into(out.signature, *sig, 10);
  // The prefix is dropped because the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(out.global_signature, *global, 0);
  return out;
}

std::expected<void, Error> verify_file(const PublicKey& key, const Signature& signature,
                                       const std::filesystem::path& file) {
  if (!sodium_ready()) return fail("signature: crypto library unavailable");
  // The id only picks out a mismatched key early with a clearer error; the signature checks below
  // are what decide.
  if (key.key_id != signature.key_id) return fail("signature: made with another key");
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  if (!hash_file(file, hash)) return fail("signature: file unreadable");
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
    return fail("signature: does not match the file");
  // The signed message is the 64 signature bytes followed by the comment, so a 20-byte comment
  // makes 84 bytes. This ties the comment to this signature: one taken from another signature file
  // fails.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return fail("signature: trusted comment altered");
  return {};
}

// Looks through tab-separated "name:value" fields. With the name "version",
// "file:a\tversion:0.2.0" gives "0.2.0". A name that occurs twice gives none, so no caller has to
// choose between two values; an empty value gives an empty string, not none.
std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name) {
  const std::string prefix = std::string(name) + ":";
  const std::string_view kField = prefix;
  std::optional<std::string> version;
  for (;;) {
    const auto tab = trusted_comment.find('\t');
    const auto field = trusted_comment.substr(0, tab);
    if (field.starts_with(kField)) {
      if (version) return std::nullopt;
      version = std::string(field.substr(kField.size()));
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  return version;
}

std::optional<std::string> trusted_version(std::string_view trusted_comment) {
  return trusted_field(trusted_comment, "version");
}

}  // namespace brisel::updater::minisign

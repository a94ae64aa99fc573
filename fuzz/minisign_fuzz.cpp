// The signature and public-key readers of the updater, and the check of a signature against
// a file: any text gives a key, a signature or a failure, and a signature made of fuzz never
// verifies.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"

namespace {

namespace minisign = brisel::updater::minisign;

// A public key from the build settings' format (any valid key serves: nothing signed with
// its secret half reaches the fuzzer).
constexpr std::string_view kKeyFile =
    "untrusted comment: minisign public key 15B96942D25A4431\n"
    "RWQxRFrSQmm5FUN7NzXgRGBfJdi4xnPoj9dGiNB35FdZeznoKm29cB2g\n";

const std::filesystem::path& signed_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("brisel-fuzz-minisign-" + std::to_string(::getpid()));
    std::ofstream(p, std::ios::binary) << "a package";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(signed_file(), ec);
    });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)minisign::parse_public_key_file(text);
  (void)minisign::parse_public_key_setting(text);
  (void)minisign::trusted_version(text);
  static const auto key = minisign::parse_public_key_file(kKeyFile);
  BRISEL_FUZZ_CHECK(key.has_value());
  if (const auto signature = minisign::parse_signature_file(text)) {
    (void)minisign::trusted_version(signature->trusted_comment);
    BRISEL_FUZZ_CHECK(!minisign::verify_file(*key, *signature, signed_file()).has_value());
  }
  return 0;
}

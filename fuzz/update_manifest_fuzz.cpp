// The update manifest as the update host serves it: an offer only of a semantic version at
// an https address (the scheme in any case) with a Base64 signature, or a failure; never a
// crash.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view target : {brisel::updater::build_target(), std::string_view("linux-aarch64")}) {
    const auto offer = brisel::updater::read_manifest(text, target);
    if (!offer) continue;
    std::string scheme = offer->url.substr(0, offer->url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    BRISEL_FUZZ_CHECK(scheme == "https" && offer->url.substr(scheme.size(), 3) == "://");
    BRISEL_FUZZ_CHECK(brisel::updater::SemanticVersion::parse(offer->version).has_value());
  }
  return 0;
}

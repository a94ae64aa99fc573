// The sign-in callback link, as a second launch or the web view hands it over: a link gives
// its grant and state, taken verbatim from the link, or nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/deep_link.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const auto callback = brisel::deep_link::parse_auth_callback(link);
  if (!callback) return 0;
  BRISEL_FUZZ_CHECK(link.starts_with(brisel::deep_link::kAuthCallbackPrefix));
  BRISEL_FUZZ_CHECK(link.find("grant=" + callback->grant) != std::string_view::npos);
  BRISEL_FUZZ_CHECK(link.find("state=" + callback->state) != std::string_view::npos);
  return 0;
}

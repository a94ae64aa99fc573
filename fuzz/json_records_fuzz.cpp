// The strict JSON reader with every record the service answers with, the error envelope,
// and the writer: whatever the bytes, reading gives a record or a failure, never a crash, and
// what the writer writes reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/dto.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"

namespace {

namespace dto = brisel::api::dto;
namespace json = brisel::support::json;

template <class... Records>
void read_all(std::string_view text) {
  (static_cast<void>(dto::read_answer<Records>(text)), ...);
}

// A written request is valid JSON that holds the same texts, or nothing at all when a text
// is not valid UTF-8.
void write_and_read_back(std::string_view text) {
  const auto half = text.size() / 2;
  const std::string first(text.substr(0, half));
  const std::string second(text.substr(half));
  if (const auto written = dto::to_json_text(dto::SetStatusRequest{first, second})) {
    const auto parsed = json::parse_strict(*written);
    BRISEL_FUZZ_CHECK(parsed && parsed->is_object());
    BRISEL_FUZZ_CHECK((*parsed)["bucket"] == first && (*parsed)["reason"] == second);
  }
  if (const auto quoted = json::quote(text)) {
    const auto parsed = json::parse_strict(*quoted);
    BRISEL_FUZZ_CHECK(parsed && parsed->is_string() && parsed->get<std::string>() == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_all<dto::DesktopSessionTokens, dto::OrganizationSelectResponse, dto::RealtimeSession, dto::NotificationList,
           dto::DesktopStateResponse, brisel::api::ErrorEnvelope>(text);
  const auto error = brisel::api::ApiError::from_response(500, text);
  BRISEL_FUZZ_CHECK(error.status() != nullptr && error.status()->status == 500);
  write_and_read_back(text);
  return 0;
}

// A text frame as the realtime link receives it: the envelope and every payload reader the
// dispatch may try on it give a record or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "realtime/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = brisel::realtime::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto type = protocol::frame_type(text);
  (void)protocol::ready_sound_ownership(text);
  (void)protocol::parse_notification_created(text);
  (void)protocol::parse_sound_assignment(text);
  (void)protocol::parse_call_ringing(text);
  (void)protocol::parse_member_status(text);
  (void)protocol::parse_call_id(text);
  if (type) (void)protocol::state_signal(*type, text);
  // A record of a type needs the envelope to say that type.
  if (protocol::parse_call_ringing(text)) BRISEL_FUZZ_CHECK(type == protocol::kCallRinging);
  return 0;
}

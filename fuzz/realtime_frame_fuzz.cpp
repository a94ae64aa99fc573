// A text frame as the realtime link receives it: the envelope and every payload reader give
// a record or nothing, never a crash, and the one-pass frame reader agrees with them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "support/frame_by_each_reader.hpp"
#include "wire/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = brisel::wire;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto type = wire::frame_type(text);
  (void)wire::ready_sound_ownership(text);
  (void)wire::parse_notification_created(text);
  (void)wire::parse_sound_assignment(text);
  (void)wire::parse_call_ringing(text);
  (void)wire::parse_member_status(text);
  (void)wire::parse_call_id(text);
  if (type) (void)wire::state_signal(*type, text);
  // A record of a type needs the envelope to say that type.
  if (wire::parse_call_ringing(text)) BRISEL_FUZZ_CHECK(type == wire::kCallRinging);
  // The dispatch reads a frame once; that one pass gives what the readers above give.
  const auto frame = wire::read_frame(text);
  BRISEL_FUZZ_CHECK(frame == brisel::test::frame_by_each_reader(text));
  if (frame && type) BRISEL_FUZZ_CHECK(wire::state_signal(*frame) == wire::state_signal(*type, text));
  return 0;
}

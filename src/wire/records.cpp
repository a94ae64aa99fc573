/*
 * Reads the JSON frames of the wire into typed records and writes the messages sent back. Constant
 * field tables describe the frames; SchemaReader follows the parser's events through them and
 * stores the values in Slots, from which the "_from" functions build the records. read_frame()
 * handles a frame of whatever type, in one pass where it can, while the "parse_" functions read
 * one known layout. A slot number ties a table entry to the function that uses it, so both change
 * together. Texts are moved out of the slots, so one Slots serves one record.
 */
#include "wire/records.hpp"

#include <array>
#include <bitset>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace brisel::wire {

namespace {

// Frames are read straight from the parser's events into a few fixed slots: no document
// tree is built, values of keys a record does not name are walked past and dropped, and
// only the keys a record names are checked for repeats (the wire allows repeated unknown
// keys). The record layouts below are the whole schema of the inbound wire.

enum class Kind : std::uint8_t { Text, Unsigned, Object };

struct Record;

// `nested` must be set for Kind::Object, since start_object() dereferences it unchecked. `slot`
// indexes the arrays of Slots and must be below kSlots.
struct Field {
  std::string_view key;
  Kind kind;
  bool required;
  std::uint8_t slot;
  const Record* nested = nullptr;
};

// At most 32 fields, as Level::seen has one bit for each.
struct Record {
  std::span<const Field> fields;
};

// The largest slot in use is kNcBodyPreview, 11, which just fits. A record with more slots needs
// this raised.
constexpr std::size_t kSlots = 12;
constexpr std::size_t kMaxRecordDepth = 4;  // frame, data, payload, caller

// One index serves the three members: a text field fills `text`, a number fills `number`, an
// object only sets its bit in `present`. An optional field that is missing or null leaves the bit
// clear, which keeps it apart from an empty text or a zero.
struct Slots {
  std::array<std::string, kSlots> text{};
  std::array<std::uint64_t, kSlots> number{};
  std::bitset<kSlots> present;

  [[nodiscard]] bool has(std::uint8_t slot) const { return present.test(slot); }
  // The bit stays set after the move, so a second take() of the same slot would yield a moved-from
  // text.
  [[nodiscard]] std::optional<std::string> take(std::uint8_t slot) {
    if (!present.test(slot)) return std::nullopt;
    return std::move(text[slot]);
  }
};

using Json = nlohmann::json;

// The record of a frame's "data", given the frame's type; null where the type names none.
using DataRecord = const Record* (*)(std::string_view type);

// Handler for the parser's events; false from one of them ends the parse. key() leaves in pending_
// the field that the next value belongs to, and the value's event takes it from there. With
// pending_ null the value is dropped: a scalar at once, an object or array by counting in
// skip_depth_ until it closes.
class SchemaReader {
 public:
  SchemaReader(const Record& root, Slots& slots) : root_(root), slots_(slots) {}
  // Reads the top level's "data" by the record its "type" names; a "data" met before the
  // type is walked past and reported by data_before_type().
  SchemaReader(const Record& root, Slots& slots, DataRecord data_record, std::uint8_t type_slot, std::uint8_t data_slot)
      : root_(root), slots_(slots), data_record_(data_record), type_slot_(type_slot) {
    data_field_.slot = data_slot;
  }

  // Null has a token of its own because scalar() accepts it for an optional field.
  bool null() { return scalar(Token::Null); }
  bool boolean(bool /*value*/) { return scalar(Token::Other); }
  bool number_integer(Json::number_integer_t /*value*/) { return scalar(Token::Other); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Token::Unsigned, nullptr, value); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return scalar(Token::Other); }
  bool string(Json::string_t& value) { return scalar(Token::String, &value); }
  bool binary(Json::binary_t& /*value*/) { return false; }

  bool start_object(std::size_t /*elements*/) {
    // The nesting limit counts dropped containers too, so it comes before the skip test.
    if (++depth_ > kMaxNesting) return false;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (levels_ == 0) {
      if (root_started_) return false;
      root_started_ = true;
      return push(root_);
    }
    // Cleared as it is taken, so the field does not linger while the keys inside the object are
    // read.
    const Field* field = std::exchange(pending_, nullptr);
    if (field == nullptr) {
      // The value of an unknown key: in {"x":{"y":{}}} the count goes 1, 2, 1, 0, and matching
      // resumes after x.
      skip_depth_ = 1;
      return true;
    }
    if (field->kind != Kind::Object) return false;
    // Marked on opening, before the content is known to fit; a failure inside fails the whole
    // read, and the slots are then not used.
    slots_.present.set(field->slot);
    return push(*field->nested);
  }

  bool key(Json::string_t& name) {
    // Inside a dropped value the keys are not looked at, so repeats there pass.
    if (skip_depth_ > 0) return true;
    Level& level = stack_[levels_ - 1];
    pending_ = nullptr;
    // Level 1 is the frame itself; a "data" deeper down is matched against the fields like other
    // keys.
    if (data_record_ != nullptr && levels_ == 1 && name == "data") return data_key();
    const auto& fields = level.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      // Field i owns bit i of `seen`: a second "mode" finds its bit set and fails the read, even
      // where the first one was null.
      const std::uint32_t bit = 1U << i;
      if ((level.seen & bit) != 0) return false;
      level.seen |= bit;
      pending_ = &fields[i];
      break;
    }
    return true;
  }

  bool end_object() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Level& level = stack_[--levels_];
    // Checked at the close because keys come in any order. The fields of an optional object are
    // thus required only once that object is there: "caller" may be missing, but one without
    // "displayName" fails the read.
    for (const Field& field : level.record->fields)
      if (field.required && !slots_.has(field.slot)) return false;
    return true;
  }

  bool start_array(std::size_t /*elements*/) {
    if (++depth_ > kMaxNesting) return false;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    // No field of the wire is an array, and the top level must be an object.
    if (levels_ == 0 || std::exchange(pending_, nullptr) != nullptr) return false;
    skip_depth_ = 1;
    return true;
  }

  // No test of skip_depth_ is needed: start_array() lets an array through only as part of a
  // dropped value, so the count is at least 1 here.
  bool end_array() {
    --depth_;
    --skip_depth_;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  [[nodiscard]] bool complete() const { return root_started_ && levels_ == 0; }
  [[nodiscard]] bool data_before_type() const { return data_before_type_; }

 private:
  enum class Token : std::uint8_t { Null, String, Unsigned, Other };

  struct Level {
    const Record* record = nullptr;
    std::uint32_t seen = 0;
  };

  // A "data" is a named key only once the type names a record for it; before the type it
  // cannot be read yet, and for a type without one it is a key like any other unknown one.
  bool data_key() {
    // Once set, the flag holds for the rest of the pass, so a later "data" is dropped as well. For
    // a type with a record, read_frame() then reads the frame again by a fixed table, which fails
    // on a repeated "data".
    if (data_before_type_ || !slots_.has(type_slot_)) {
      data_before_type_ = true;
      return true;
    }
    // The type's text must still be in its slot here; read_frame() moves it out only after the
    // parse.
    const Record* nested = data_record_(slots_.text[type_slot_]);
    if (nested == nullptr) return true;
    if (data_seen_) return false;
    data_seen_ = true;
    data_field_.nested = nested;
    pending_ = &data_field_;
    return true;
  }

  bool push(const Record& record) {
    // Stops before stack_ would overflow. The ringing call is the deepest layout and uses all 4
    // levels.
    if (levels_ == kMaxRecordDepth) return false;
    stack_[levels_++] = Level{&record, 0};
    return true;
  }

  bool scalar(Token token, Json::string_t* text = nullptr, std::uint64_t number = 0) {
    if (skip_depth_ > 0) return true;
    if (levels_ == 0) return false;  // the top level is not an object
    const Field* field = std::exchange(pending_, nullptr);
    if (field == nullptr) return true;  // a key the record does not name
    // A null leaves an optional field absent, as if its key were missing; for a required field it
    // fails the read.
    if (token == Token::Null) return !field->required;
    switch (field->kind) {
      case Kind::Text:
        if (token != Token::String) return false;
        // Takes the parser's own string instead of copying it.
        slots_.text[field->slot] = std::move(*text);
        break;
      case Kind::Unsigned:
        // Negative numbers, fractions, exponents and values past 2^64-1 arrive as
        // other number events.
        if (token != Token::Unsigned) return false;
        slots_.number[field->slot] = number;
        break;
      case Kind::Object:
        // Text, a number or a boolean in place of an object; null was dealt with above.
        return false;
    }
    slots_.present.set(field->slot);
    return true;
  }

  const Record& root_;
  Slots& slots_;
  std::array<Level, kMaxRecordDepth> stack_{};
  // levels_ counts the open objects matched to a record, skip_depth_ the open containers of a
  // dropped value, and depth_ is their sum. In {"type":"a","x":[{}]} the innermost object gives 1,
  // 2 and 3.
  std::size_t levels_ = 0;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  // Points into a constant table or at data_field_; null when the coming value is to be dropped.
  const Field* pending_ = nullptr;
  bool root_started_ = false;
  DataRecord data_record_ = nullptr;
  std::uint8_t type_slot_ = 0;
  Field data_field_{"data", Kind::Object, false, 0};
  // kEnvelope has no entry for "data", so Level::seen has no bit for it and a repeat is noted
  // here.
  bool data_seen_ = false;
  bool data_before_type_ = false;
};

// False also when something throws, such as a failed allocation. The slots may be partly filled
// then and must not be used.
bool run(std::string_view text, SchemaReader& reader) {
  try {
    // Strict parsing fails on anything but white space after the frame.
    const bool parsed = Json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                        nlohmann::json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    return parsed && reader.complete();
  } catch (...) {
    return false;
  }
}

// One fixed table covers the whole frame, so "type" and "data" may come in either order.
bool read(std::string_view text, const Record& root, Slots& slots) {
  SchemaReader reader(root, slots);
  return run(text, reader);
}

// Slot numbers shared by the wrapper records.
enum : std::uint8_t { kType = 0, kData = 1, kPayload = 2 };

// "data" is not named here: frame_type() drops it, and read_frame() has data_key() deal with it.
constexpr Field kEnvelopeFields[] = {{"type", Kind::Text, true, kType}};
constexpr Record kEnvelope{kEnvelopeFields};

// A frame whose "data" wraps the operation's payload record under "payload".
template <const Record& Payload>
struct PayloadFrame {
  // Slots 0 to 2 belong to the wrapper, so a payload record numbers its own from 3.
  static constexpr Field data_fields[] = {{"payload", Kind::Object, true, kPayload, &Payload}};
  static constexpr Record data{data_fields};
  // "data" is optional, so a frame without it still reads; the callers test kData themselves.
  static constexpr Field frame_fields[] = {{"type", Kind::Text, true, kType},
                                           {"data", Kind::Object, false, kData, &data}};
  static constexpr Record frame{frame_fields};
};

// "ready"
enum : std::uint8_t { kSoundOwnership = 2, kLeaseMsOwnership = 3 };
// Slot 2 can be used again in this frame, since it has no "payload".
constexpr Field kOwnershipFields[] = {{"leaseMs", Kind::Unsigned, true, kLeaseMsOwnership}};
constexpr Record kOwnership{kOwnershipFields};
constexpr Field kReadyDataFields[] = {{"soundOwnership", Kind::Object, false, kSoundOwnership, &kOwnership}};
constexpr Record kReadyData{kReadyDataFields};
constexpr Field kReadyFields[] = {{"type", Kind::Text, true, kType}, {"data", Kind::Object, false, kData, &kReadyData}};
constexpr Record kReadyFrame{kReadyFields};

// "notification.created"
enum : std::uint8_t {
  kNcId = 3,
  kNcTitle,
  kNcTargetType,
  kNcKind,
  kNcPriority,
  kNcChannel,
  kNcMessage,
  kNcThreadParent,
  kNcBodyPreview
};
// The three required fields are moved straight out by created_from(), the others go through
// take(). A field made optional here must change to take() there, or a missing one would pass for
// an empty text.
constexpr Field kCreatedFields[] = {
    {"notificationId", Kind::Text, true, kNcId},        {"title", Kind::Text, true, kNcTitle},
    {"targetType", Kind::Text, true, kNcTargetType},    {"kind", Kind::Text, false, kNcKind},
    {"priority", Kind::Text, false, kNcPriority},       {"targetChannelId", Kind::Text, false, kNcChannel},
    {"targetMessageId", Kind::Text, false, kNcMessage}, {"threadParentMessageId", Kind::Text, false, kNcThreadParent},
    {"bodyPreview", Kind::Text, false, kNcBodyPreview}};
constexpr Record kCreated{kCreatedFields};

// "notification.sound.assigned"
enum : std::uint8_t { kSaId = 3, kSaLease, kSaLeaseMs, kSaKind, kSaPriority, kSaChannel, kSaTargetType };
// "leaseMs" is the one number here and goes to Slots::number; the rest go to Slots::text.
constexpr Field kAssignmentFields[] = {
    {"notificationId", Kind::Text, true, kSaId},     {"leaseId", Kind::Text, true, kSaLease},
    {"leaseMs", Kind::Unsigned, true, kSaLeaseMs},   {"kind", Kind::Text, false, kSaKind},
    {"priority", Kind::Text, false, kSaPriority},    {"targetChannelId", Kind::Text, false, kSaChannel},
    {"targetType", Kind::Text, false, kSaTargetType}};
constexpr Record kAssignment{kAssignmentFields};

// "call.ringing"
enum : std::uint8_t { kCrCall = 3, kCrChannel, kCrCaller, kCrMode, kCrDisplayName };
constexpr Field kCallerFields[] = {{"displayName", Kind::Text, true, kCrDisplayName}};
constexpr Record kCaller{kCallerFields};
constexpr Field kRingingFields[] = {{"callId", Kind::Text, true, kCrCall},
                                    {"channelId", Kind::Text, true, kCrChannel},
                                    {"caller", Kind::Object, false, kCrCaller, &kCaller},
                                    {"mode", Kind::Text, false, kCrMode}};
constexpr Record kRinging{kRingingFields};

// The four terminal call types: a frame with "data" only, whatever its type.
enum : std::uint8_t { kTcCall = 3 };
// The type has no entry, so it is walked past: parse_call_id() also reads a frame of another type
// that has a "callId" in the same place.
constexpr Field kCallIdFields[] = {{"callId", Kind::Text, true, kTcCall}};
constexpr Record kCallIdPayload{kCallIdFields};
constexpr Field kCallIdDataFields[] = {{"payload", Kind::Object, true, kPayload, &kCallIdPayload}};
constexpr Record kCallIdData{kCallIdDataFields};
constexpr Field kCallIdFrameFields[] = {{"data", Kind::Object, false, kData, &kCallIdData}};
constexpr Record kCallIdFrame{kCallIdFrameFields};

// "member.status.updated"
enum : std::uint8_t { kMsOrganization = 2, kMsPayload, kMsMember };
// In this frame slot 2 is the organization and slot 3 the payload, unlike kPayload, so the
// payload's own field starts at 4.
constexpr Field kMemberFields[] = {{"memberId", Kind::Text, true, kMsMember}};
constexpr Record kMemberPayload{kMemberFields};
constexpr Field kOrgDataFields[] = {{"organizationId", Kind::Text, false, kMsOrganization},
                                    {"payload", Kind::Object, true, kMsPayload, &kMemberPayload}};
constexpr Record kOrgData{kOrgDataFields};
constexpr Field kMemberFrameFields[] = {{"type", Kind::Text, true, kType},
                                        {"data", Kind::Object, false, kData, &kOrgData}};
constexpr Record kMemberFrame{kMemberFrameFields};

// Reads a typed frame; true when it read, names the expected type and carries "data".
bool read_typed(std::string_view text, const Record& frame, std::string_view type, Slots& slots) {
  // Only after true do the slots hold a full record: with "data" there, the required entries below
  // it were checked as their objects closed.
  return read(text, frame, slots) && slots.text[kType] == type && slots.has(kData);
}

// JSON string escaping: quote, backslash and control characters escaped, "/" and every
// other character written as it is. A text that is not valid UTF-8 (never one read from
// the wire) has its non-ASCII bytes replaced, so the message stays valid UTF-8.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Judged for the text as a whole, so one bad byte has all non-ASCII bytes replaced: C3 A9 FF
  // becomes three replacement characters, although C3 A9 alone is a valid letter.
  const bool valid = support::is_valid_utf8(text);
  out += '"';
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // in the test against 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else if (byte >= 0x80 && !valid) {
          // These three bytes are U+FFFD, the replacement character, in UTF-8.
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes no comma: the callers place it, since some members are left out at times.
void append_member(std::string& out, std::string_view key, std::string_view value) {
  append_string(out, key);
  out += ':';
  append_string(out, value);
}

}  // namespace

// What "data" holds is dropped, so a frame whose record does not fit still gives its type, as long
// as the text is valid JSON within the nesting limit.
std::optional<std::string> frame_type(std::string_view text) {
  Slots slots;
  if (!read(text, kEnvelope, slots)) return std::nullopt;
  return slots.take(kType);
}

namespace {

// What each record's slots hold once its frame has read.
bool sound_ownership_from(const Slots& slots) {
  // A lease of 0 counts as no ownership.
  return slots.has(kSoundOwnership) && slots.number[kLeaseMsOwnership] != 0;
}

NotificationCreatedPayload created_from(Slots& slots) {
  return NotificationCreatedPayload{
      std::move(slots.text[kNcId]), std::move(slots.text[kNcTitle]), std::move(slots.text[kNcTargetType]),
      slots.take(kNcKind),          slots.take(kNcPriority),         slots.take(kNcChannel),
      slots.take(kNcMessage),       slots.take(kNcThreadParent),     slots.take(kNcBodyPreview)};
}

SoundAssignment assignment_from(Slots& slots) {
  return SoundAssignment{std::move(slots.text[kSaId]), std::move(slots.text[kSaLease]), slots.number[kSaLeaseMs],
                         slots.take(kSaKind),          slots.take(kSaPriority),         slots.take(kSaChannel),
                         slots.take(kSaTargetType)};
}

CallRingingPayload ringing_from(Slots& slots) {
  std::optional<CallRingingCaller> caller;
  // A caller that is present has its display name, because end_object() failed the read otherwise.
  if (slots.has(kCrCaller)) caller = CallRingingCaller{std::move(slots.text[kCrDisplayName])};
  return CallRingingPayload{std::move(slots.text[kCrCall]), std::move(slots.text[kCrChannel]), std::move(caller),
                            slots.take(kCrMode)};
}

MemberStatus member_from(Slots& slots) {
  return MemberStatus{std::move(slots.text[kMsMember]), slots.take(kMsOrganization)};
}

bool is_call_end(std::string_view type) noexcept {
  return type == kCallAccepted || type == kCallDeclined || type == kCallMissed || type == kCallEnded;
}

// A type with a record appears in three places that must agree: here, in record_from() and in
// read_by_type(). For null, "data" is dropped like an unknown key.
const Record* data_record(std::string_view type) {
  if (type == kReady) return &kReadyData;
  if (type == kNotificationCreated) return &PayloadFrame<kCreated>::data;
  if (type == kNotificationSoundAssigned) return &PayloadFrame<kAssignment>::data;
  if (type == kCallRinging) return &PayloadFrame<kRinging>::data;
  if (is_call_end(type)) return &kCallIdData;
  if (type == kMemberStatusUpdated) return &kOrgData;
  return nullptr;
}

// The record of `type` from slots its frame was read into; `read` false when that frame did
// not read, which leaves the record absent.
decltype(Frame::record) record_from(std::string_view type, bool read, Slots& slots) {
  // Without "data" the frame keeps its type and gets an absent record; for "ready" that means no
  // ownership.
  const bool data = read && slots.has(kData);
  if (type == kReady) return ReadyFrame{data && sound_ownership_from(slots)};
  if (type == kNotificationCreated)
    return NotificationCreatedFrame{data ? std::optional(created_from(slots)) : std::nullopt};
  if (type == kNotificationSoundAssigned)
    return SoundAssignedFrame{data ? std::optional(assignment_from(slots)) : std::nullopt};
  if (type == kCallRinging) return CallRingingFrame{data ? std::optional(ringing_from(slots)) : std::nullopt};
  if (is_call_end(type)) return CallEndFrame{data ? slots.take(kTcCall) : std::nullopt};
  if (type == kMemberStatusUpdated) return MemberStatusFrame{data ? std::optional(member_from(slots)) : std::nullopt};
  return OtherFrame{};
}

// The whole frame read by the record of `type`, for a frame whose "data" came before its type.
bool read_by_type(std::string_view text, std::string_view type, Slots& slots) {
  if (type == kReady) return read(text, kReadyFrame, slots);
  if (type == kNotificationCreated) return read(text, PayloadFrame<kCreated>::frame, slots);
  if (type == kNotificationSoundAssigned) return read(text, PayloadFrame<kAssignment>::frame, slots);
  if (type == kCallRinging) return read(text, PayloadFrame<kRinging>::frame, slots);
  if (is_call_end(type)) return read(text, kCallIdFrame, slots);
  if (type == kMemberStatusUpdated) return read(text, kMemberFrame, slots);
  // Nothing to read again: record_from() gives OtherFrame for these types whatever the flag says.
  return true;
}

}  // namespace

// Three outcomes: the type with its record; the type with the record absent, as for a ringing call
// without "callId"; or none, when the envelope itself does not read.
std::optional<Frame> read_frame(std::string_view text) {
  Slots slots;
  SchemaReader reader(kEnvelope, slots, &data_record, kType, kData);
  if (run(text, reader)) {
    std::string type = std::move(slots.text[kType]);
    // Frame gets a copy of `type`: braces evaluate left to right, so after a move record_from()
    // would compare a moved-from text.
    if (!reader.data_before_type()) return Frame{type, record_from(type, true, slots)};
    // Rare: the type came last, so the data is read again now that its record is known.
    Slots typed;
    const bool read_typed = read_by_type(text, type, typed);
    return Frame{type, record_from(type, read_typed, typed)};
  }
  // The envelope may still read where only the record failed: a frame of that type whose
  // record is absent.
  auto type = frame_type(text);
  if (!type) return std::nullopt;
  // Fresh slots, as those of the failed read may be half filled.
  Slots none;
  return Frame{*type, record_from(*type, false, none)};
}

// False alike for a frame of another type, one that does not read and one without a lease.
bool ready_sound_ownership(std::string_view text) {
  Slots slots;
  return read_typed(text, kReadyFrame, kReady, slots) && sound_ownership_from(slots);
}

std::optional<NotificationCreatedPayload> parse_notification_created(std::string_view text) {
  Slots slots;
  if (!read_typed(text, PayloadFrame<kCreated>::frame, kNotificationCreated, slots)) return std::nullopt;
  return created_from(slots);
}

std::optional<SoundAssignment> parse_sound_assignment(std::string_view text) {
  Slots slots;
  if (!read_typed(text, PayloadFrame<kAssignment>::frame, kNotificationSoundAssigned, slots)) return std::nullopt;
  return assignment_from(slots);
}

std::optional<CallRingingPayload> parse_call_ringing(std::string_view text) {
  Slots slots;
  if (!read_typed(text, PayloadFrame<kRinging>::frame, kCallRinging, slots)) return std::nullopt;
  return ringing_from(slots);
}

std::optional<std::string> parse_call_id(std::string_view text) {
  Slots slots;
  if (!read(text, kCallIdFrame, slots) || !slots.has(kData)) return std::nullopt;
  return std::move(slots.text[kTcCall]);
}

std::optional<MemberStatus> parse_member_status(std::string_view text) {
  Slots slots;
  if (!read_typed(text, kMemberFrame, kMemberStatusUpdated, slots)) return std::nullopt;
  return member_from(slots);
}

namespace {

StateSignal member_signal(std::optional<MemberStatus> member) {
  // A status frame whose member did not read becomes Ignore, not an error.
  if (!member) return StateSignal{StateSignal::Ignore{}};
  return StateSignal{StateSignal::Member{std::move(member->member_id), std::move(member->organization_id)}};
}

// Decided by the type alone, so a created notification whose record is absent still asks for a
// reconcile.
bool reconciles(std::string_view type) noexcept {
  return type == kNotificationCreated || type == kNotificationUpdated || type == kUnreadCountsUpdated;
}

}  // namespace

// The text is parsed only for a member status; for the rest `type` decides, so it must be the
// frame's own.
StateSignal state_signal(std::string_view type, std::string_view text) {
  if (reconciles(type)) return StateSignal{StateSignal::Reconcile{}};
  if (type == kMemberStatusUpdated) return member_signal(parse_member_status(text));
  return StateSignal{StateSignal::Ignore{}};
}

// Gives the answer from a frame already read, without a second parse. The member is copied, as the
// frame is const.
StateSignal state_signal(const Frame& frame) {
  if (reconciles(frame.type)) return StateSignal{StateSignal::Reconcile{}};
  if (const auto* status = std::get_if<MemberStatusFrame>(&frame.record)) return member_signal(status->member);
  return StateSignal{StateSignal::Ignore{}};
}

std::string ping_text(std::uint64_t count) {
  // A count of 7 gives the id "native-7"; digits need no escaping.
  return R"({"type":"ping","id":"native-)" + std::to_string(count) + R"("})";
}

std::string sound_ack_text(const SoundAssignment& assignment, std::string_view outcome,
                           const std::optional<std::string>& reason, std::uint64_t sequence) {
  std::string out = R"({"data":{)";
  append_member(out, "leaseId", assignment.lease_id);
  out += ',';
  append_member(out, "notificationId", assignment.notification_id);
  out += ',';
  append_member(out, "outcome", outcome);
  // Left out when there is none, not sent as null.
  if (reason) {
    out += ',';
    append_member(out, "reason", *reason);
  }
  // The first brace closes "data"; sequence 3 gives the id "native-ack-3".
  out += R"(},"id":"native-ack-)" + std::to_string(sequence) + R"(","type":"notification.sound.ack"})";
  return out;
}

std::string attention_text(const AttentionReport& report) {
  std::string out = R"({"data":{)";
  // This optional member comes first and brings a comma behind it, because "audio" always follows;
  // "interactedAgoMs" comes later and brings its comma in front.
  if (report.active_conversation_id) {
    append_member(out, "activeConversationId", *report.active_conversation_id);
    out += ',';
  }
  out += R"("audio":"ready","foreground":)";
  out += report.foreground ? "true" : "false";
  if (report.interacted_ago) {
    const auto ns = report.interacted_ago->count();
    // The count is divided by a million, rounding down: 1,999,999 gives 1. Zero and negative
    // counts give 0, since the cast would turn a negative one into a huge number.
    const std::uint64_t ms = ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000U;
    out += R"(,"interactedAgoMs":)" + std::to_string(ms);
  }
  out += R"(,"participant":true},"type":"notification.attention"})";
  return out;
}

}  // namespace brisel::wire

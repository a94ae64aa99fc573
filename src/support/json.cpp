/*
 * Parses untrusted-shape JSON text into a value, supplies the non-template half of Reader, and
 * writes values back to text. Parsing runs with a callback that watches nesting and repeated keys
 * while the library builds the value. A Reader then looks fields up in that value and keeps only
 * its first error, which is what lets callers chain field calls without checking each one.
 */
#include "support/json.hpp"

#include <set>

namespace brisel::support::json {

// Gives "record.field: reason", such as "json.items[2].id: missing", or "json: invalid JSON" when
// the field is empty.
std::string DecodeError::text() const {
  std::string out = record;
  if (!field.empty()) out += "." + field;
  out += ": ";
  out += reason;
  return out;
}

namespace {

// Tracks the keys of every open object so that a repeated key fails the parse; nlohmann
// itself silently keeps the last one.
struct DuplicateKeyGuard {
  // One key set per open object, innermost last, so {"a":{"a":1}} is no duplicate.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;

  // Thrown to stop the parser at once: the rest of a too deep document is not even read.
  struct TooDeep {};

  bool operator()(int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        // The outermost container reports depth 0, so depths 0 to 63 pass and the 65th level
        // throws.
        if (depth >= kMaxDepth) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case E::array_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    // Returning false would make the library drop the value from the result.
    return true;
  }
};

}  // namespace

std::expected<Json, DecodeError> parse_strict(std::string_view text, std::string_view record) {
  DuplicateKeyGuard guard;
  Json parsed;
  try {
    parsed = Json::parse(
        text.begin(), text.end(),
        [&guard](int depth, nlohmann::json::parse_event_t event, Json& value) {
          return guard(depth, event, value);
        },
        /*allow_exceptions=*/false, /*ignore_comments=*/false);
  } catch (const DuplicateKeyGuard::TooDeep&) {
    return std::unexpected(DecodeError{std::string(record), {}, "nested too deeply"});
  } catch (const std::exception&) {
    return std::unexpected(DecodeError{std::string(record), {}, "invalid JSON"});
  }
  // With exceptions turned off, a syntax error comes back as a discarded value. It is tested
  // before the duplicate flag, so it wins when both apply.
  if (parsed.is_discarded()) return std::unexpected(DecodeError{std::string(record), {}, "invalid JSON"});
  if (guard.duplicate) return std::unexpected(DecodeError{std::string(record), {}, "duplicate key"});
  return parsed;
}

// Only a pointer to value is kept, so value must outlive the Reader.
Reader::Reader(const Json& value, std::string_view record, std::string path_prefix)
    : record_(record), prefix_(std::move(path_prefix)) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = DecodeError{record_, prefix_, "not an object"};
  }
}

const Json* Reader::lookup(std::string_view key) {
  if (error_ || object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::string Reader::path_of(std::string_view key) const {
  if (prefix_.empty()) return std::string(key);
  return prefix_ + "." + std::string(key);
}

void Reader::fail(std::string_view key, std::string_view reason) {
  // After an error lookup returns null, and required() then reports "missing"; keeping the first
  // error stops that from hiding the real cause.
  if (!error_) error_ = DecodeError{record_, path_of(key), std::string(reason)};
}

void Reader::raw(std::string_view key, std::optional<Json>& out) {
  out.reset();
  if (const Json* v = lookup(key)) out = *v;
}

namespace {
template <class J>
std::optional<std::string> dump_impl(const J& value) {
  try {
    // An indent of -1 means compact output, and non-ASCII text is written unescaped. The strict
    // handler throws on invalid UTF-8, which becomes an empty result here.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<std::string> dump(const OrderedJson& value) { return dump_impl(value); }
std::optional<std::string> dump(const Json& value) { return dump_impl(value); }

std::optional<std::string> quote(std::string_view text) {
  try {
    return dump_impl(Json(std::string(text)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace brisel::support::json

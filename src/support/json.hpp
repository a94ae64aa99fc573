// Strict JSON reading and writing for the wire records.
//
// Reading: keys a record does not name are skipped; a key given twice anywhere in the
// document, a missing or null required field, or a value of the wrong type fails the whole
// record; a missing or null optional field is absent. Integers must be whole numbers inside
// the target type's range (1.5, -5 for an unsigned field, 2^32 for a u32 all fail).
//
// Writing: fields go out in the order they are added; absent optionals are left out.
// No nlohmann exception ever leaves this module.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brisel::support::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Why a record could not be read. Never carries the input text: bodies can hold tokens.
struct DecodeError {
  std::string record;  // the record being read, e.g. "DesktopSessionTokens"
  std::string field;   // dotted path of the failing field, empty for the record itself
  std::string reason;  // a fixed phrase: "missing", "null", "wrong type", ...

  [[nodiscard]] std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Objects and arrays nest at most this deep. Copying and writing a value recurse once per
// level, so a document of a few kilobytes nested deeper would exhaust the stack; no record
// of the service comes near it.
inline constexpr int kMaxDepth = 64;

// Parses a whole document. Fails on syntax errors, invalid UTF-8, trailing garbage, nesting
// deeper than kMaxDepth and on any object that names a key twice, at any depth.
[[nodiscard]] std::expected<Json, DecodeError> parse_strict(std::string_view text,
                                                            std::string_view record = "json");

class Reader;

// A record type is readable when `read_fields(Reader&, T&)` is found for it by ADL.
template <class T>
concept Record = requires(Reader& reader, T& value) { read_fields(reader, value); };

// Reads the fields of one JSON object into a record. The first failure is kept and every
// later call becomes a no-op, so a reader function is a flat list of field calls.
class Reader {
 public:
  Reader(const Json& value, std::string_view record, std::string path_prefix = {});

  template <class T>
  void required(std::string_view key, T& out) {
    const Json* v = lookup(key);
    if (v == nullptr) return fail(key, "missing");
    if (v->is_null()) return fail(key, "null");
    read_into(key, *v, out);
  }

  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    out.reset();
    const Json* v = lookup(key);
    if (v == nullptr || v->is_null()) return;
    T tmp{};
    if (read_into(key, *v, tmp)) out = std::move(tmp);
  }

  // A field whose raw JSON value is kept as it is (any type, null included when present).
  void raw(std::string_view key, std::optional<Json>& out);

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  [[nodiscard]] const std::optional<DecodeError>& error() const noexcept { return error_; }

  template <class T>
  [[nodiscard]] Decoded<T> finish(T&& value) && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

  void fail(std::string_view key, std::string_view reason);

 private:
  const Json* lookup(std::string_view key);
  std::string path_of(std::string_view key) const;

  template <class T>
  bool read_into(std::string_view key, const Json& v, T& out);

  template <class T>
  bool read_leaf(const Json& v, T& out);

  const Json* object_ = nullptr;
  std::string record_;
  std::string prefix_;
  std::optional<DecodeError> error_;
};

namespace detail {

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
concept StrictInteger = std::integral<T> && !std::same_as<T, bool>;

template <StrictInteger T>
bool read_integer(const Json& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  return false;  // fractions, exponents that parsed as floats, and every other type
}

}  // namespace detail

template <class T>
bool Reader::read_leaf(const Json& v, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  } else if constexpr (detail::StrictInteger<T>) {
    return detail::read_integer(v, out);
  } else if constexpr (std::floating_point<T>) {
    if (!v.is_number()) return false;
    out = v.get<T>();
    return true;
  } else if constexpr (std::same_as<T, Json>) {
    out = v;
    return true;
  } else {
    static_assert(sizeof(T) == 0, "no strict reader for this type");
  }
}

template <class T>
bool Reader::read_into(std::string_view key, const Json& v, T& out) {
  if (error_) return false;
  if constexpr (Record<T>) {
    if (!v.is_object()) {
      fail(key, "wrong type");
      return false;
    }
    Reader nested(v, record_, path_of(key));
    read_fields(nested, out);
    if (!nested.ok()) {
      error_ = nested.error();
      return false;
    }
    return true;
  } else if constexpr (detail::is_vector<T>) {
    using Item = typename T::value_type;
    if (!v.is_array()) {
      fail(key, "wrong type");
      return false;
    }
    out.clear();
    out.reserve(v.size());
    std::size_t index = 0;
    for (const auto& element : v) {
      const std::string item_key = std::string(key) + "[" + std::to_string(index++) + "]";
      if (element.is_null()) {
        fail(item_key, "null");
        return false;
      }
      Item item{};
      if (!read_into(item_key, element, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  } else {
    if (!read_leaf(v, out)) {
      fail(key, "wrong type");
      return false;
    }
    return true;
  }
}

// Reads an already parsed value as one record.
template <Record T>
[[nodiscard]] Decoded<T> decode_value(const Json& value, std::string_view record) {
  Reader reader(value, record);
  T out{};
  if (reader.ok()) read_fields(reader, out);
  return std::move(reader).finish(std::move(out));
}

// Parses text strictly and reads it as one record.
template <Record T>
[[nodiscard]] Decoded<T> decode(std::string_view text, std::string_view record) {
  auto parsed = parse_strict(text, record);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return decode_value<T>(*parsed, record);
}

// Builds one JSON object with its keys in the order they are added.
class Writer {
 public:
  Writer() : object_(OrderedJson::object()) {}

  template <class T>
  Writer& field(std::string_view key, T&& value) {
    object_[std::string(key)] = std::forward<T>(value);
    return *this;
  }

  template <class T>
  Writer& optional(std::string_view key, const std::optional<T>& value) {
    if (value) object_[std::string(key)] = *value;
    return *this;
  }

  [[nodiscard]] const OrderedJson& value() const& noexcept { return object_; }
  [[nodiscard]] OrderedJson value() && noexcept { return std::move(object_); }

 private:
  OrderedJson object_;
};

// Compact text of a value; none when a string in it is not valid UTF-8.
[[nodiscard]] std::optional<std::string> dump(const OrderedJson& value);
[[nodiscard]] std::optional<std::string> dump(const Json& value);

// The JSON string literal of a text (quotes included); none for invalid UTF-8.
[[nodiscard]] std::optional<std::string> quote(std::string_view text);

}  // namespace brisel::support::json

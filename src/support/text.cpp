/*
 * Examines and reshapes UTF-8 text: trimming, validation, HTML escaping, shortening and isolating
 * bidirectional text. Most of it rests on decode_at, which accepts one well-formed sequence or
 * reports none. Invalid bytes are not repaired: trimming stops at them, while shortening and
 * isolation step over them one byte at a time.
 */
#include "support/text.hpp"

#include <cstdint>
#include <optional>

namespace brisel::support {

// Matches the Unicode White_Space property. Zero-width characters such as U+200B and U+FEFF are
// therefore not whitespace.
bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes one UTF-8 sequence at `pos`; none for an invalid or truncated one.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) noexcept {
  // The caller must pass a pos inside s; only the continuation bytes are bounds-checked below.
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = 0;
  char32_t code = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 80 A6 goes from 0x2 through 0x80 to 0x2026.
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, len};
}

// Start of the last UTF-8 sequence that ends at `end` (exclusive), if it is whole.
std::optional<Decoded> decode_before(std::string_view s, std::size_t end, std::size_t& start) noexcept {
  std::size_t back = end;
  // A sequence has at most four bytes, so the walk back over continuation bytes stops there.
  for (int i = 0; i < 4 && back > 0; ++i) {
    --back;
    if ((static_cast<std::uint8_t>(s[back]) & 0xC0) != 0x80) break;
  }
  auto d = decode_at(s, back);
  // The sequence must end exactly at `end`. For "a" followed by a stray 0x80, the walk reaches
  // 'a', whose length of 1 falls short, so there is no result.
  if (!d || back + d->length != end) return std::nullopt;
  start = back;
  return d;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_unicode_whitespace(d->code)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps text that is all whitespace from being trimmed twice, and gives
  // decode_before the non-zero end it needs.
  while (end > begin) {
    std::size_t start = 0;
    auto d = decode_before(text, end, start);
    if (!d || start < begin || !is_unicode_whitespace(d->code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_unicode(text).empty(); }

// Checks only the 8-4-4-4-12 shape, in either letter case; version and variant digits are not
// examined.
bool is_hyphenated_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte cannot split a character, since every byte of a multi-byte UTF-8 sequence
  // is 0x80 or above and matches none of the cases.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// The length of the character starting at text[at]: its UTF-8 sequence when valid, else 1.
std::size_t character_length(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  // The result is at least 1, so a caller's loop always advances.
  if (length == 1 || at + length > text.size() || !is_valid_utf8(text.substr(at, length))) return 1;
  return length;
}

}  // namespace

std::string truncate_characters(std::string_view text, std::size_t max_characters) {
  if (max_characters == 0) return {};
  std::size_t at = 0;
  std::size_t keep = 0;  // bytes of the first max_characters - 1 characters
  for (std::size_t count = 0; at < text.size(); ++count) {
    // Reached only when text remains after max_characters characters. With a limit of 3, "abc"
    // ends the loop and returns whole, while "abcd" becomes "ab" plus the ellipsis, which itself
    // counts as the third character.
    if (count == max_characters) return std::string(text.substr(0, keep)) + "\u2026";
    if (count + 1 < max_characters) keep = at + character_length(text, at);
    at += character_length(text, at);
  }
  return std::string(text);
}

namespace {

bool is_directional_control(char32_t c) noexcept {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan,
// Mandaic and their presentation forms, and the supplementary right-to-left blocks), and
// the right-to-left mark.
bool is_right_to_left(char32_t c) noexcept {
  return (c >= 0x0590 && c <= 0x08FF) || c == 0x200F || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

}  // namespace

std::string isolate_bidi(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  bool isolate = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_at(text, at);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_directional_control(decoded->code)) {
      // Embedding, override and isolate controls are dropped, not copied. This also keeps a U+2069
      // in the text from closing the wrapper added at the end.
      isolate = true;
    } else {
      if (decoded && is_right_to_left(decoded->code)) isolate = true;
      kept.append(text.substr(at, length));
    }
    at += length;
  }
  if (!isolate) return kept;
  // U+2068 starts an isolate whose direction comes from its first strong character, and U+2069
  // ends it, so the text does not reorder what is shown around it.
  return "\u2068" + kept + "\u2069";
}

}  // namespace brisel::support

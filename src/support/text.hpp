// Text helpers that the wire and the page rely on: Unicode-aware trimming, the hyphenated
// UUID check and escaping text for HTML.
#pragma once

#include <string>
#include <string_view>

namespace brisel::support {

// The Unicode White_Space property: U+0009–000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_unicode_whitespace(char32_t c) noexcept;

// Removes leading and trailing Unicode white space from UTF-8 text. Bytes that are not
// valid UTF-8 count as content, never as white space.
[[nodiscard]] std::string_view trim_unicode(std::string_view text) noexcept;

// True when the text is empty or only Unicode white space.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// 36 characters, hexadecimal digits in either case, hyphens at 8, 13, 18 and 23.
// Braced and "urn:uuid:" forms are refused.
[[nodiscard]] bool is_hyphenated_uuid(std::string_view text) noexcept;

// True when every byte sequence of the text is valid UTF-8 (no overlongs, no surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The text cut to at most `max_characters` characters: when longer, the first
// `max_characters` - 1 followed by "…". Cuts fall between characters, never inside one; a
// byte that is not part of valid UTF-8 counts as one character.
[[nodiscard]] std::string truncate_characters(std::string_view text, std::size_t max_characters);

// Outside text (a name, a title) made safe to set beside the application's own words: its
// explicit directional controls (U+202A-202E embeddings and overrides, U+2066-2069
// isolates) are removed, and when it held any of them or a right-to-left letter it is
// wrapped in FIRST STRONG ISOLATE ... POP DIRECTIONAL ISOLATE, so it can neither turn the
// words around it nor set the direction of their line. Left-to-right text without controls
// comes back unchanged; right-to-left text keeps its characters and their order.
[[nodiscard]] std::string isolate_bidi(std::string_view text);

// The text with & < > " ' as character references: safe in element content and in quoted
// attribute values.
[[nodiscard]] std::string escape_html(std::string_view text);

}  // namespace brisel::support

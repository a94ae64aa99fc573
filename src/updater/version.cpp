/*
 * Parses version texts and orders them, so that is_newer() can decide whether an offer counts as
 * an update. parse() cuts the text from the right: build metadata first, then the pre-release,
 * then the three numbers. The comparison relies on what parse() refused, above all leading zeros
 * in numeric identifiers.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace brisel::updater {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// "0" is accepted and "01" refused; 18446744073709551616 is one past 64 bits, so from_chars
// reports an error and the result is none.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Gives at least one part and keeps empty ones: "1." yields "1" and "", which the callers' checks
// then refuse. The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// The leading zero rule is for the pre-release only: "1.0.0-01" is refused, "1.0.0+01" accepted.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_without_leading_zero) {
  for (const auto id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

// Numeric identifiers sort before alphanumeric ones; numerics by value, others as ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  // Compared as text, so a number too long for 64 bits cannot overflow: "10" beats "9" by its
  // length.
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  bool has_pre = false;
  // The plus goes first because build metadata may hold a dash: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const auto build = split_dots(core.substr(plus + 1));
    if (!valid_identifiers(build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    // Told apart from an empty `pre`: "1.0.0-" then splits into one empty identifier and is
    // refused rather than read as a release.
    has_pre = true;
    core = core.substr(0, dash);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  SemanticVersion v;
  const auto major = numeric_part(numbers[0]);
  const auto minor = numeric_part(numbers[1]);
  const auto patch = numeric_part(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major_ = *major;
  v.minor_ = *minor;
  v.patch_ = *patch;
  if (has_pre) {
    const auto ids = split_dots(pre);
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (const auto id : ids) v.pre_.emplace_back(id);
  }
  return v;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (const auto c = a.major_ <=> b.major_; c != 0) return c;
  if (const auto c = a.minor_ <=> b.minor_; c != 0) return c;
  if (const auto c = a.patch_ <=> b.patch_; c != 0) return c;
  // A release sorts after every pre-release of the same numbers.
  if (a.pre_.empty() != b.pre_.empty())
    return a.pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre_.size(), b.pre_.size());
  for (std::size_t i = 0; i < n; ++i)
    if (const auto c = compare_identifier(a.pre_[i], b.pre_[i]); c != 0) return c;
  // With all shared identifiers equal the shorter list sorts first: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return a.pre_.size() <=> b.pre_.size();
}

// A text that does not parse gives false on either side.
bool is_newer(std::string_view offered, std::string_view running) {
  const auto a = SemanticVersion::parse(offered);
  const auto b = SemanticVersion::parse(running);
  return a && b && *a > *b;
}

}  // namespace brisel::updater

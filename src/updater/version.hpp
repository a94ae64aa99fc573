// Versions of the application as semantic versions (major.minor.patch, an optional
// pre-release and build metadata), so that only a strictly newer release is an update.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::updater {

class SemanticVersion {
 public:
  // Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers,
  // numbers within 64 bits. None for anything else.
  [[nodiscard]] static std::optional<SemanticVersion> parse(std::string_view text);

  [[nodiscard]] std::uint64_t major() const noexcept { return major_; }
  [[nodiscard]] std::uint64_t minor() const noexcept { return minor_; }
  [[nodiscard]] std::uint64_t patch() const noexcept { return patch_; }
  [[nodiscard]] const std::vector<std::string>& pre_release() const noexcept { return pre_; }

  // Precedence: build metadata is ignored, so two versions differing only there are equal.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_;
};

// True only when both parse and `offered` sorts strictly after `running`.
[[nodiscard]] bool is_newer(std::string_view offered, std::string_view running);

}  // namespace brisel::updater

// Builds JSON object texts from raw field texts, so a table of record cases can change one
// field at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brisel::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// An override replaces the field of that key (an empty text drops it, a new key is
// appended); a key written "+key" is appended even when present, so the object names it twice.
inline std::string json_object(Fields fields, const Fields& overrides = {}) {
  for (const auto& [key, raw] : overrides) {
    if (key.starts_with('+')) {
      fields.emplace_back(key.substr(1), raw);
      continue;
    }
    bool replaced = false;
    for (auto& field : fields)
      if (field.first == key) field.second = raw, replaced = true;
    if (!replaced) fields.emplace_back(key, raw);
  }
  std::string out = "{";
  for (const auto& [key, raw] : fields) {
    if (raw.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + raw;
  }
  return out + "}";
}

}  // namespace brisel::test

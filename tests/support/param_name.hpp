// Names for the cases of parameterised tests, so that result lines say which case ran
// instead of dumping the parameter's bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisel::test {

// A unique test-name suffix for a case given as free text: its index, then the text's
// ASCII letters and digits, every other run of characters becoming one "_".
inline std::string param_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  bool gap = true;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      if (gap) name += '_';
      name += c;
    }
    gap = !alnum;
  }
  return name;
}

}  // namespace brisel::test

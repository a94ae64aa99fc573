#include "shell/run.hpp"

#include <cstdio>

namespace brisel {

int run(int /*argc*/, char** /*argv*/) {
  std::fputs("Brisel Work: the desktop shell is not assembled in this build yet\n", stderr);
  return 1;
}

}  // namespace brisel

# Common compile flags for every target of the project (not for third-party code).
add_library(brisel_flags INTERFACE)
target_compile_options(brisel_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wimplicit-fallthrough
  # Both are false positives of g++ 12: Asio's awaitable frames, and std::string
  # concatenation at -O2 and above (GCC bug 105651).
  -Wno-mismatched-new-delete -Wno-restrict)
if(BRISEL_WERROR)
  target_compile_options(brisel_flags INTERFACE -Werror)
endif()
if(BRISEL_SANITIZE)
  target_compile_options(brisel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(brisel_flags INTERFACE -fsanitize=address,undefined)
endif()

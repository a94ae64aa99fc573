# Common compile flags for every target of the project (not for third-party code).
add_library(brisel_flags INTERFACE)
target_compile_options(brisel_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  # Asio's awaitable machinery trips this one falsely with g++ 12.
  -Wno-mismatched-new-delete)
if(BRISEL_WERROR)
  target_compile_options(brisel_flags INTERFACE -Werror)
endif()
if(BRISEL_SANITIZE)
  target_compile_options(brisel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(brisel_flags INTERFACE -fsanitize=address,undefined)
endif()

#include "support/allocator.hpp"

#include <malloc.h>

namespace brisel::support {

void limit_allocator_arenas() noexcept {
  // Refused only for a value out of range; glibc then keeps its default, which still works.
  static_cast<void>(mallopt(M_ARENA_MAX, 2));
}

}  // namespace brisel::support

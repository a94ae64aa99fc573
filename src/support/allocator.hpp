// The process's memory allocator, tuned for a program that idles most of its life.
#pragma once

namespace brisel::support {

// Keeps glibc's malloc to two arenas, shared by every thread, instead of one per thread up to
// eight per core: each arena holds on to its own free pages, and the application's threads
// allocate little and seldom, so more arenas only add resident memory. Call it first thing,
// before any thread starts (arenas made before it stay).
void limit_allocator_arenas() noexcept;

}  // namespace brisel::support

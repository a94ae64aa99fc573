#include "support/allocator.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace brisel::support {
namespace {

// glibc's own count of its heaps: one "<heap nr=" per arena in malloc_info's report.
std::size_t arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return 0;
  malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  std::size_t count = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++count;
  return count;
}

TEST(Allocator, ThreadsShareAtMostTwoArenasOnceLimited) {
  limit_allocator_arenas();
  const auto before = arenas();
  // Each thread allocates while the others are alive: unlimited, glibc gives each of them an
  // arena of its own (up to eight per core), each keeping its pages.
  constexpr int kThreads = 6;
  std::barrier all_allocated(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = std::malloc(4096);
      all_allocated.arrive_and_wait();
      std::free(block);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(arenas(), std::max<std::size_t>(2, before));
}

}  // namespace
}  // namespace brisel::support

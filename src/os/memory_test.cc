#include "os/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_OWN_ALLOCATOR 1
#endif

namespace kestrune::os {
namespace {

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Blocks let go by another thread between blocks it still holds: the pages stay with
// the process until they are given back.
TEST(FreeMemory, PagesBetweenBlocksInUseGoBackToTheSystem) {
#ifdef KESTRUNE_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  constexpr std::size_t kBlocks = 1024, kBlock = 60 * 1024;  // 60 MiB, each below the allocator's mmap size
  std::vector<void*> kept;
  std::size_t before = 0, after = 0;
  std::thread([&] {
    std::vector<void*> large;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      large.push_back(std::malloc(kBlock));
      std::memset(large.back(), 1, kBlock);
      kept.push_back(std::malloc(64));  // holds the blocks apart
    }
    for (void* p : large) std::free(p);
  }).join();
  before = resident_bytes();
  give_back_free_memory();
  after = resident_bytes();
  for (void* p : kept) std::free(p);
  EXPECT_GE(before, after + kBlocks * kBlock / 2) << "resident before " << before << ", after " << after;
}

}  // namespace
}  // namespace kestrune::os

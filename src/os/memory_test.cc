#include "os/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// What counts against the limits of address space and of data, as the system counts
// it: a range only reserved counts against the address space, a private writable one
// against both; the limits are the process's own.
TEST(ProcessMemory, CountsRangesAndLimitsAsTheSystemDoes) {
  constexpr std::size_t kRange = std::size_t{1} << 30;
  auto before = process_memory();
  ASSERT_TRUE(before.has_value());
  void* reserved = mmap(nullptr, kRange, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto with_reserved = process_memory();
  void* writable = mmap(nullptr, kRange, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(writable, MAP_FAILED);
  auto with_writable = process_memory();
  munmap(reserved, kRange);
  munmap(writable, kRange);
  ASSERT_TRUE(with_reserved && with_writable);
  // Other threads of the test program may take or give back a little meanwhile.
  constexpr std::uint64_t kSlack = 64 << 20;
  EXPECT_GE(with_reserved->address_space.in_use + kSlack, before->address_space.in_use + kRange);
  EXPECT_LT(with_reserved->data.in_use, before->data.in_use + kSlack);
  EXPECT_GE(with_writable->data.in_use + kSlack, with_reserved->data.in_use + kRange);

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = saved.rlim_max == RLIM_INFINITY ? rlim_t{64} << 30 : saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &lowered), 0);
  auto limited = process_memory();
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
  ASSERT_TRUE(limited.has_value());
  ASSERT_TRUE(limited->data.limit.has_value());
  EXPECT_EQ(*limited->data.limit, static_cast<std::uint64_t>(lowered.rlim_cur));
  struct rlimit space {};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &space), 0);
  EXPECT_EQ(limited->address_space.limit.has_value(), space.rlim_cur != RLIM_INFINITY);
}

}  // namespace
}  // namespace kestrune::os

#pragma once

// The process's memory as the system sees it.

#include <cstdint>
#include <optional>

namespace kestrune::os {

// Hands back to the system the memory that the allocator keeps free. Large buffers let
// go by a thread other than the main one leave their pages with that thread's heap, and
// the allocator returns only the free end of a heap by itself: what lies between blocks
// still in use stays counted to the process until it is given back here. Takes a moment
// for a large heap; call it off the main thread, after large buffers were let go.
void give_back_free_memory();

// One kind of memory that the system limits per process: what the process holds of it
// now and its limit (none when unlimited), in bytes.
struct MemoryUse {
  std::uint64_t in_use = 0;
  std::optional<std::uint64_t> limit;
};

// The address space (every range of addresses the process holds, used or only
// reserved) and its data (private writable ranges, reserved ones included), each with
// the limit the system holds it to. Nothing when they cannot be read.
struct ProcessMemory {
  MemoryUse address_space;
  MemoryUse data;
};
std::optional<ProcessMemory> process_memory();

}  // namespace kestrune::os

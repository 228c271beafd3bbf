#pragma once

// The process's memory as the system sees it.

namespace kestrune::os {

// Hands back to the system the memory that the allocator keeps free. Large buffers let
// go by a thread other than the main one leave their pages with that thread's heap, and
// the allocator returns only the free end of a heap by itself: what lies between blocks
// still in use stays counted to the process until it is given back here. Takes a moment
// for a large heap; call it off the main thread, after large buffers were let go.
void give_back_free_memory();

}  // namespace kestrune::os

#include "os/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrune::os {

void give_back_free_memory() {
#if defined(__GLIBC__)
  // Every heap, its free pages between blocks in use included, down to no reserve.
  malloc_trim(0);
#endif
}

}  // namespace kestrune::os

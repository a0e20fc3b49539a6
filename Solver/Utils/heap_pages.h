#pragma once
// Hands the free pages of the allocator's heap back to the system. Setup builds many
// short-lived lists; once they are freed the pages stay resident in the heap unless they
// are returned, and a set-up solver would keep them for its whole life.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolv {

inline void return_free_heap_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace tolv

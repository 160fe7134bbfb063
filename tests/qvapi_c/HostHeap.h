// The bytes of heap the test process has in use: glibc's count in a normal build, the
// sanitizer allocator's under AddressSanitizer (which replaces malloc). Asked at run time, since
// the sanitizer build may link test objects compiled without it. Windows' C library keeps no such
// count: there HeapInUse() is 0 and kHeapKnown false, so a check of growth holds trivially and a
// check that needs real figures skips.
#ifndef QV_TESTS_QVAPI_C_HOSTHEAP_H
#define QV_TESTS_QVAPI_C_HOSTHEAP_H

#include <cstddef>

#if defined(_WIN32)

namespace qvtest {

inline constexpr bool kHeapKnown = false;
inline size_t HeapInUse() { return 0; }

}  // namespace qvtest

#else

#include <malloc.h>

extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace qvtest {

inline constexpr bool kHeapKnown = true;
inline size_t HeapInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

}  // namespace qvtest

#endif

#endif

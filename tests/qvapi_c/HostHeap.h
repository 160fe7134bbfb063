// The bytes of heap the test process has in use: glibc's count in a normal build, the
// sanitizer allocator's under AddressSanitizer (which replaces malloc). Asked at run time, since
// the sanitizer build may link test objects compiled without it.
#ifndef QV_TESTS_QVAPI_C_HOSTHEAP_H
#define QV_TESTS_QVAPI_C_HOSTHEAP_H

#include <malloc.h>

#include <cstddef>

extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace qvtest {

inline size_t HeapInUse() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

}  // namespace qvtest

#endif

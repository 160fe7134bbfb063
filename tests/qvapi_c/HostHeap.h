// The bytes of heap the test process has in use: glibc's count in a normal build, the
// sanitizer allocator's under AddressSanitizer (which replaces malloc).
#ifndef QV_TESTS_QVAPI_C_HOSTHEAP_H
#define QV_TESTS_QVAPI_C_HOSTHEAP_H

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace qvtest {

inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace qvtest

#endif

// Whether the processor decodes long runs of word values with AVX2 (see WideRun), found once when
// the library is loaded.
#include "SKCodecInternal.h"

#if defined(QV_WIDE_DECODE)
namespace qvsk::codec {

constinit std::atomic<bool> gWideDecode{false};

namespace {

bool HasAvx2() {
    __builtin_cpu_init();  // may run before the compiler's own start-up code
    return __builtin_cpu_supports("avx2") != 0;
}

// The coders reach gWideDecode, which brings this file, and this set-up, into every program.
[[maybe_unused]] const bool kFound = [] {
    gWideDecode.store(HasAvx2(), std::memory_order_relaxed);
    return true;
}();

}  // namespace

}  // namespace qvsk::codec
#endif

#include "blocks/cpu_avx512.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace transcribe::blocks {

bool cpu_has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        // clang's __builtin_cpu_supports has no "f16c", so that bit comes from cpuid directly.
        unsigned a = 0, b = 0, c = 0, d = 0;
        const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma") && f16c;
    }();
    return has;
#else
    return false;
#endif
}

} // namespace transcribe::blocks

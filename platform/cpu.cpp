#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

CpuFeatures probe_cpu() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    f.x86 = true;
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        f.mmx = (d >> 23) & 1;
        f.sse_mmx = f.sse_fpu = (d >> 25) & 1;
        f.sse2 = (d >> 26) & 1;
    }
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000001u &&
        __get_cpuid(0x80000001u, &a, &b, &c, &d)) {
        if ((d >> 31) & 1) f.amd_3dnow = true;
        if ((d >> 22) & 1) f.sse_mmx = true;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (b >> 5) & 1;
    }
#endif
    return f;
}

}  // namespace platform

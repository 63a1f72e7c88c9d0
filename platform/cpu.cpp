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
    // AVX2 needs the processor's flag and an operating system that saves the
    // 256-bit registers (OSXSAVE, and XMM and YMM state enabled in XCR0);
    // without the latter the first AVX instruction faults.
    bool ymm_state = false;
    if (__get_cpuid(1, &a, &b, &c, &d) && ((c >> 27) & 1) && ((c >> 28) & 1)) {
        unsigned xcr0_lo, xcr0_hi;
        __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        (void)xcr0_hi;
        ymm_state = (xcr0_lo & 6) == 6;
    }
    if (ymm_state && __get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = (b >> 5) & 1;
    }
#endif
    return f;
}

}  // namespace platform

/*
 * Asks CPUID for the feature bits and gathers them in one CpuFeatures; the AVX2 answer is worked
 * out in a function of register values alone, so it needs no particular processor.
 */
#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

bool avx2_usable(std::uint32_t leaf1_ecx, std::uint32_t leaf7_ebx, std::uint64_t xcr0) {
    const bool osxsave = (leaf1_ecx >> 27) & 1, avx = (leaf1_ecx >> 28) & 1;
    // Both state bits are needed: an xcr0 of 2, SSE without AVX, gives false.
    return osxsave && avx && (xcr0 & 6) == 6 && ((leaf7_ebx >> 5) & 1);
}

CpuFeatures probe_cpu() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    f.x86 = true;
    unsigned a, b, c, d;
    unsigned leaf1_ecx = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        f.mmx = (d >> 23) & 1;
        f.sse_mmx = f.sse_fpu = (d >> 25) & 1;
        f.sse2 = (d >> 26) & 1;
        leaf1_ecx = c;
    }
    // Leaf 0x80000001 is read only when 0x80000000 reports a maximum at least that high.
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d)) {
        if ((d >> 31) & 1) f.amd_3dnow = true;
        if ((d >> 22) & 1) f.sse_mmx = true;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        std::uint64_t xcr0 = 0;
        if ((leaf1_ecx >> 27) & 1) {  // XGETBV itself faults without OSXSAVE
            unsigned lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            xcr0 = (std::uint64_t{hi} << 32) | lo;
        }
        f.avx2 = avx2_usable(leaf1_ecx, b, xcr0);
    }
#endif
    return f;
}

}  // namespace platform

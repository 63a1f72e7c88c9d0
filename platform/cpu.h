// Processor probe: the x86 feature bits the engine chooses its kernels by.
// On other processors every flag is clear and the portable kernels serve.
#pragma once

#include <cstdint>

namespace platform {

struct CpuFeatures {
    bool x86 = false;  // the probe ran on an x86 processor
    bool mmx = false;
    bool sse_mmx = false;  // the SSE integer extensions
    bool sse_fpu = false;
    bool sse2 = false;
    bool amd_3dnow = false;
    bool avx2 = false;
};

CpuFeatures probe_cpu();

// AVX2 runs only where the processor has it and the system saves the 256-bit
// registers (OSXSAVE, AVX, and XCR0's SSE and AVX state bits); otherwise its
// instructions fault. From CPUID leaf 1 ECX, leaf 7 EBX and XCR0.
bool avx2_usable(std::uint32_t leaf1_ecx, std::uint32_t leaf7_ebx, std::uint64_t xcr0);

}  // namespace platform

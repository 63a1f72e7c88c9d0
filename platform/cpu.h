// Processor probe: the x86 feature bits the engine chooses its kernels by.
// On other processors every flag is clear and the portable kernels serve.
#pragma once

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

}  // namespace platform

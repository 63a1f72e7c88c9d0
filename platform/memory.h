// Memory the engine is about to fill: its pages made present in one system
// call, cheaper than taking a fault on each page as the first writes reach it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Makes the whole pages of [p, p + bytes) present and writable. Best effort:
// where the system cannot (older kernels), the pages come one fault at a time
// as before. The contents are not touched.
void prefault(void* p, std::size_t bytes);

// A buffer of 64-byte alignment for SIMD code, its size rounded up to the
// alignment and never empty, so a zero-sized picture still gets a real
// allocation; null when the memory cannot be had. Freed with std::free.
std::uint8_t* aligned_buffer(std::size_t bytes);

}  // namespace platform

// Memory the engine is about to fill: its pages made present in one system
// call, cheaper than taking a fault on each page as the first writes reach it.
#pragma once

#include <cstddef>

namespace platform {

// Makes the whole pages of [p, p + bytes) present and writable. Best effort:
// where the system cannot (older kernels), the pages come one fault at a time
// as before. The contents are not touched.
void prefault(void* p, std::size_t bytes);

}  // namespace platform

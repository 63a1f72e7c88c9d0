/*
 * Readies memory for bulk writes, by asking the kernel for a range's pages ahead of use or by
 * allocating aligned storage.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace platform {

void prefault(void* p, std::size_t bytes) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounds inwards, leaving out partly covered pages: with 4096-byte pages, addresses 100 to
    // 9000 give 4096 to 8192.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::uint8_t* aligned_buffer(std::size_t bytes) {
    // aligned_alloc wants a multiple of the alignment: 65 bytes become 128.
    std::size_t size = (bytes + 63) / 64 * 64;
    if (size == 0) size = 64;
    return static_cast<std::uint8_t*>(std::aligned_alloc(64, size));
}

}  // namespace platform

/*
 * Counts milliseconds on the steady clock, so changes to wall time cannot move it.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {

std::uint32_t time_ms() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace platform

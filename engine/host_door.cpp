#include "engine/host_door.h"

#include <atomic>

namespace {

// Opened and closed on the main thread while no worker runs; the worker only
// reads it.
struct HostDoorSlot {
    HostDoor closed;
    std::atomic<HostDoor*> open{nullptr};
};

HostDoorSlot slot;

}  // namespace

HostDoor& host_door() {
    HostDoor* door = slot.open.load(std::memory_order_acquire);
    return door ? *door : slot.closed;
}

void open_host_door(HostDoor* door) { slot.open.store(door, std::memory_order_release); }

// Tests of the host window: the engine set up as the programs set it up,
// with the hidden host window behind its door, and seeks sent as the seek
// control message.
#pragma once

#include "frontend/host_window.h"
#include "support/engine_test.h"

namespace test {

class WindowTest : public EngineTest {
protected:
    void fresh_engine() override {
        reset_engine_state();
        create_host_window();
        init_host_window(0);
    }
    void seek_to_sector(std::int32_t sector) override {
        platform::send_message(host.window, platform::WM_USER, 0, sector);
        wait_for_worker();
    }
};

}  // namespace test

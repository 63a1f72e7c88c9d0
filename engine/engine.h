// Setting up the engine: what every run needs before the first picture, with
// or without a window. The processor is probed once, every kernel family is
// chosen from that probe, the transform tables are built and the block store
// is allocated. init_host_window calls engine_init; a command or a test that
// needs no window may call it alone.
#pragma once

#include "platform/cpu.h"

struct EngineSetup {
    platform::CpuFeatures cpu;  // what the processor probe found
    bool ready = false;
};

extern EngineSetup engine_setup;

// Probes the processor and chooses the kernels; again after engine_release.
// The inverse DCT itself follows the iDCT_Algorithm setting (apply_settings).
void engine_init();
// Frees the block store; the kernels stay chosen.
void engine_release();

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

// Probes the processor, chooses the kernels, and the inverse DCT and the
// colour coefficients of the settings; again after engine_release.
void engine_init();
// The inverse DCT of an iDCT_Algorithm value, a packed one fitted to the best
// packed form the processor runs (SSE2, else SSE-MMX, else MMX); returns the
// value chosen.
int choose_idct(int algorithm, const platform::CpuFeatures& cpu);
// Frees the block store; the kernels stay chosen.
void engine_release();

/*
 * Keeps one probe result in shared state and passes it to each kernel selector, so all of them
 * choose from the same facts. The transform and colour choices are read from the settings at the
 * time of the call, so the settings must be filled in before it.
 */
#include "engine/engine.h"

#include <cstdlib>

#include "audio/ac3.h"
#include "audio/normalize.h"
#include "audio/resample.h"
#include "engine/settings.h"
#include "idct/idct.h"
#include "input/bitstream.h"
#include "output/colour.h"
#include "video/motion.h"
#include "video/picture.h"

EngineSetup engine_setup;

void engine_init() {
    engine_setup.cpu = platform::probe_cpu();
    init_reference_idct();
    init_float_idct();
    select_predict_kernels(engine_setup.cpu);
    select_block_kernels(engine_setup.cpu);
    select_colour_kernels(engine_setup.cpu);
    select_resample_kernels(engine_setup.cpu);
    select_normalize_kernels(engine_setup.cpu);
    select_ac3_kernels(engine_setup.cpu);
    select_bitstream_kernels(engine_setup.cpu);
    choose_idct(settings.iDCT_Algorithm, engine_setup.cpu);
    load_colour_coefficients(settings.YUVRGB_Scale);
    // A store that already exists is kept, so a repeated init does not leak it; engine_release
    // nulls the pointer, which makes the next init allocate again.
    if (!block_store) block_store = static_cast<BlockStore*>(std::aligned_alloc(64, sizeof(BlockStore)));
    engine_setup.ready = true;
}

int choose_idct(int algorithm, const platform::CpuFeatures& cpu) {
    // The packed request can move either way: IDCT_SSE2_MMX falls to IDCT_SSE_MMX without sse2,
    // and IDCT_MMX rises when more is available.
    if (algorithm == IDCT_MMX || algorithm == IDCT_SSE_MMX || algorithm == IDCT_SSE2_MMX)
        algorithm = cpu.sse2 && cpu.sse_mmx ? IDCT_SSE2_MMX : (cpu.sse_mmx ? IDCT_SSE_MMX : IDCT_MMX);
    select_idct(algorithm, cpu);
    return algorithm;
}

void engine_release() {
    std::free(block_store);
    block_store = nullptr;
    engine_setup.ready = false;
}

#include "engine/engine.h"

#include <cstdlib>

#include "audio/ac3.h"
#include "audio/resample.h"
#include "idct/idct.h"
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
    select_ac3_kernels(engine_setup.cpu);
    if (!block_store) block_store = static_cast<BlockStore*>(std::aligned_alloc(64, sizeof(BlockStore)));
    engine_setup.ready = true;
}

void engine_release() {
    std::free(block_store);
    block_store = nullptr;
    engine_setup.ready = false;
}

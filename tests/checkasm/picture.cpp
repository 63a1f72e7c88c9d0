// For the timings only: the first I picture of tests/fixtures/es_ntsc.m2v
// decoded on one thread (slices, macroblocks, coefficients, transforms and
// block writes) with the portable fused transforms, the SSE2 and the AVX2
// ones, and with none (what the rest of the decoding costs by itself). The
// kernels' results are checked in idct.cpp.
#include <cstring>

#include "checkasm.h"
#include "engine/engine.h"
#include "engine/open_set.h"
#include "engine/reset.h"
#include "engine/worker.h"
#include "idct/idct.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "platform/window.h"
#include "video/headers.h"
#include "video/picture.h"

namespace checkasm {

namespace {

struct PictureStart {
    BitReader reader;
    std::int64_t file_offset = 0;
    VideoState state;
    bool ready = false;
};

// Opens the fixture as the programs do and stops the reader at the first I
// picture's header, so that every call decodes exactly that picture.
PictureStart picture_start() {
    PictureStart s;
    reset_engine_state();
    platform::set_message_boxes_quiet(true);
    engine_init();
    open_input_files(KESTREL_FIXTURES "/es_ntsc.m2v", 0);
    wait_for_worker();
    if (file_set.count == 0 || !stores.exist || bits.program_stream) return s;
    seek_input(0, 0);
    init_bitstream();
    while (read_next_header(0))
        if (video.picture_coding_type == I_PICTURE) break;
    if (video.picture_coding_type != I_PICTURE) return s;
    s.reader = bits;
    s.file_offset = tell_file(0);
    s.state = video;
    s.ready = true;
    return s;
}

void decode_picture_once(const PictureStart& s) {
    bits = s.reader;
    seek_file(0, s.file_offset);
    video = s.state;
    // A first picture of a range run: decoded, and nothing handed to output.
    decoder.decoded_frame_count = 0;
    decoder.second_field = 0;
    run.process_mode = MODE_RANGE;
    run.decode_status = STATUS_OK;
    reconstruct_picture();
}

struct IntraWrites {
    IdctWriteFunction store, dc_store, corner_store;
};

// The block writes of a decoder that transforms nothing: the block is left
// clear, as the transforms leave it (a block with only its first coefficient
// needs only that one cleared).
void clear_only(std::int16_t* block, std::uint8_t*, int) { std::memset(block, 0, 64 * sizeof(std::int16_t)); }
void clear_first(std::int16_t* block, std::uint8_t*, int) { block[0] = 0; }

const IntraWrites portable = {packed_idct_store_c, packed_idct_dc_store_c, packed_idct_corner_store_c};
#if defined(__x86_64__) || defined(__i386__)
const IntraWrites sse2 = {packed_idct_store_sse2, packed_idct_dc_store_sse2, packed_idct_corner_store_sse2};
const IntraWrites avx2 = {packed_idct_store_avx2, packed_idct_dc_store_sse2, packed_idct_corner_store_avx2};
#endif
const IntraWrites none = {clear_only, clear_first, clear_only};

}  // namespace

void bench_picture() {
    Function<const IntraWrites*> f("picture/es_ntsc_I_720x480", "scalar", &portable);
#if defined(__x86_64__) || defined(__i386__)
    f.for_scale("sse2", &sse2, cpu().sse2).for_scale("avx2", &avx2, cpu().avx2);
#endif
    f.for_scale("vlc_only", &none);
    if (!f.wanted() || listing()) {
        f.check([](const auto&, Check&) {});
        return;
    }
    const PictureStart s = picture_start();
    if (!s.ready) {
        std::fprintf(stderr, "checkasm: tests/fixtures/es_ntsc.m2v: no I picture found; no picture timings\n");
        reset_engine_state();
        return;
    }
    const IdctTable saved_idct = idct;
    // One thread, so that the figure is the work itself.
    const bool saved_threaded = reconstruction.threaded;
    reconstruction.threaded = false;
    bool clean = true;
    f.bench([&](const IntraWrites* w, std::size_t) {
        idct.transform_store = w->store;
        idct.dc_store = w->dc_store;
        idct.corner_store = w->corner_store;
        decode_picture_once(s);
        clean = clean && run.decode_status == STATUS_OK;
    });
    if (!clean) std::fprintf(stderr, "checkasm: the fixture's I picture did not decode cleanly\n");
    idct = saved_idct;
    reconstruction.threaded = saved_threaded;
    reset_engine_state();
}

}  // namespace checkasm

// The header layer: sequence, GOP and picture headers with their extensions
// and user data, read from an elementary stream by read_next_header on a
// worker thread (the end of a range ends a run through end_run), without
// decoding the pictures.
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/worker.h"
#include "fuzz_support.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "video/headers.h"

namespace {

void read_all_headers() {
    seek_input(0, 0);
    init_bitstream();
    run.end_file = 0;
    run.end_offset = INT64_MAX;
    while (read_next_header(0)) {
        picture_bookkeeping();
    }
    // The values a damaged header leaves must still name something.
    (void)aspect_ratio_name(video.aspect_ratio_information);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz::open_as_file_set(data, size, "headers.m2v")) return 0;
    set_program_stream_mode(size & 1);
    run.process_mode = MODE_SEEK;
    worker.start(read_all_headers);
    wait_for_worker();
    reset_engine_state();
    return 0;
}

// The program-stream demultiplexer behind the bitstream reader: the input is
// read as a program stream, 32 bits at a time, until the reader has run past
// its end and delivers only sequence-end codes. No worker run: the reader and
// the demultiplexer alone.
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/worker.h"
#include "fuzz_support.h"
#include "input/bitstream.h"
#include "input/demux.h"
#include "input/file_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz::open_as_file_set(data, size, "demux.vob")) return 0;
    seek_input(0, 0);
    set_program_stream_mode(1);
    // The PTS path of video packets is taken only outside capture.
    set_capture_enabled(size & 1);
    set_video_timing(25.0f, 2);
    init_bitstream();

    // Every word comes from the payload the demultiplexer hands over; the
    // reader must reach its end-code state within a bounded number of reads.
    const std::int64_t limit = (static_cast<std::int64_t>(size) / SECTOR_SIZE + 8) * 2 * SECTOR_SIZE;
    std::int64_t reads = 0;
    std::uint32_t sum = 0;
    while (!bits.exhausted) {
        sum += read_bits(32);
        if (++reads > limit) __builtin_trap();  // the reader does not reach the end
    }
    // Past the end the start-code search ends, on end codes once the words
    // still held in the window are used up.
    for (int k = 0;; ++k) {
        next_start_code();
        if (read_bits(32) == 0x1B7) break;
        if (k > 4 * SECTOR_SIZE) __builtin_trap();
    }
    (void)sum;
    reset_engine_state();
    return 0;
}

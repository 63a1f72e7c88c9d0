// The rate converter's feed: 48 kHz PCM in calls of random byte counts (frames
// split across calls), at a precision chosen by the first byte, then the
// flush. The output goes to /dev/null.
#include <cstdint>
#include <cstdio>

#include "audio/capture.h"
#include "audio/resample.h"
#include "engine/settings.h"
#include "input/file_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static std::FILE* sink = std::fopen("/dev/null", "wb");
    settings = Settings{};
    // 0 .. 5: the levels and values just outside them.
    settings.SRC_Precision = data[0] % 6;
    audio_capture = AudioCaptureState{};
    std::uint32_t rng = 0x2545F491u ^ data[1];
    const int max_chunk = 1 + data[2] * 64;
    data += 3;
    size -= 3;

    reset_resampler();
    file_set.end_of_data = 0;
    src_init(data[-3] & 0x80 ? SrcWrites::always : SrcWrites::capture);
    std::size_t at = 0;
    while (at < size) {
        rng = rng * 1664525u + 1013904223u;
        std::size_t n = (rng >> 8) % static_cast<std::uint32_t>(max_chunk + 1);  // 0 too, now and then
        if (n > size - at) n = size - at;
        src_feed(sink, static_cast<int>(n), data + at);
        at += n;
    }
    src_flush(sink);
    return 0;
}

// The AC-3 decoder fed as the capture feeds it: the bytes of a track in
// packets of random sizes (up to what a 2048-byte sector carries), the PCM
// buffer drained between packets. The first bytes choose the settings and
// the packet sizes; the rest is the track.
#include <cstdint>
#include <cstring>

#include "audio/ac3.h"
#include "audio/capture.h"
#include "engine/settings.h"
#include "engine/worker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    settings = Settings{};
    settings.DR_Control = data[0] & 3;
    settings.DS_Downmix = (data[0] >> 2) & 1;
    audio_capture = AudioCaptureState{};
    audio_capture.normalization = (data[0] >> 3) & 1;
    run.prescale = (data[0] >> 4) & 1;
    std::uint32_t rng = 0x9E3779B9u ^ (std::uint32_t(data[1]) << 8) ^ data[2];
    const int max_chunk = 1 + ((data[3] * 8) % 2048);
    data += 4;
    size -= 4;

    ac3_reset();
    std::size_t at = 0;
    while (at < size) {
        rng = rng * 1664525u + 1013904223u;
        std::size_t n = 1 + (rng >> 8) % static_cast<std::uint32_t>(max_chunk);
        if (n > size - at) n = size - at;
        const int count = ac3_decode(data + at, static_cast<int>(n), 0);
        if (count < 0 || count > AC3_PCM_BUFFER_BYTES || count % AC3_FRAME_PCM_BYTES != 0) __builtin_trap();
        // Bytes to search again never outlast the call that made them.
        if (ac3.replay_at != ac3.replay_length || ac3.replay_length > AC3_FRAME_BUFFER_BYTES) __builtin_trap();
        at += n;
    }
    run.prescale = 0;
    return 0;
}

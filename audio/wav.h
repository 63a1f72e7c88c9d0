// The WAV file writer: 16-bit stereo PCM in a canonical 44-byte RIFF/WAVE
// header, written with zero sizes at creation, switchable to 44.1 kHz, and
// patched with the sizes the caller has accounted once the data is complete.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int WAV_HEADER_SIZE = 44;
// The largest data size the 32-bit RIFF size field can describe.
constexpr std::int64_t WAV_MAX_DATA_SIZE = 0xFFFFFFFFll - 36;
constexpr int WAV_FRAME_BYTES = 4;  // a left and a right 16-bit sample
// The largest data size of whole frames a header can state: 4294967256 bytes,
// 6 h 12 min at 48 kHz. A WAV file ends there; what came after is cut off.
constexpr std::int64_t WAV_MAX_FRAME_DATA = WAV_MAX_DATA_SIZE / WAV_FRAME_BYTES * WAV_FRAME_BYTES;

// Writes the 48 kHz header with both sizes 0 at the current position (the
// start of a new file); leaves the position at offset 44.
bool wav_write_header(std::FILE* f);
// Rewrites the format fields for 44.1 kHz and returns to the position it
// found, so it may be called at any time while data is written.
bool wav_set_44k(std::FILE* f);
// The same for any rate (a 32 kHz or 44.1 kHz AC-3 stream written as it is).
bool wav_set_rate(std::FILE* f, std::uint32_t rate);
// Patches the data size at 40 and the RIFF size (data size + 36) at 4; leaves
// the position at offset 8. A negative size is written as 0 and one beyond
// WAV_MAX_DATA_SIZE as that maximum: the fields are unsigned 32-bit, and a
// wrapped value would make the file unreadable.
bool wav_fix_sizes(std::FILE* f, std::int64_t data_size);
// All three return false when the file is null or a write or seek failed.

// How a WAV file was ended by wav_finish.
struct WavEnd {
    bool ok = false;             // sizes patched and the file cut to them
    std::int64_t data_size = 0;  // what the header states
    bool capped = false;         // more data than a header can state: cut at WAV_MAX_FRAME_DATA
};
// Ends a WAV file whose data starts at offset 44, so that it holds exactly
// what its header states and nothing after it: the data size is the smaller
// of data_size and the data bytes the file holds, in whole frames, at most
// WAV_MAX_FRAME_DATA; both sizes are patched and a regular file is cut to 44
// + that size (a device or pipe is not measured: data_size is trusted).
// Leaves the position at offset 8; the caller closes the file.
WavEnd wav_finish(std::FILE* f, std::int64_t data_size);

// The WAV file writer: 16-bit stereo PCM in a canonical 44-byte RIFF/WAVE
// header, written with zero sizes at creation, switchable to 44.1 kHz, and
// patched with the sizes the caller has accounted once the data is complete.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int WAV_HEADER_SIZE = 44;
// The largest data size the 32-bit RIFF size field can describe.
constexpr std::int64_t WAV_MAX_DATA_SIZE = 0xFFFFFFFFll - 36;

// Writes the 48 kHz header with both sizes 0 at the current position (the
// start of a new file); leaves the position at offset 44.
bool wav_write_header(std::FILE* f);
// Rewrites the format fields for 44.1 kHz and returns to the position it
// found, so it may be called at any time while data is written.
bool wav_set_44k(std::FILE* f);
// Patches the data size at 40 and the RIFF size (data size + 36) at 4; leaves
// the position at offset 8. A negative size is written as 0 and one beyond
// WAV_MAX_DATA_SIZE as that maximum: the fields are unsigned 32-bit, and a
// wrapped value would make the file unreadable.
bool wav_fix_sizes(std::FILE* f, std::int64_t data_size);
// All three return false when the file is null or a write or seek failed.

// Audio track capture: the demultiplexer hands it every audio packet it
// meets. Each track's first packet, once decoding has begun, claims the
// track's entry in the track kind table and, for AC-3, records the channel
// mode and bit rate of its first frame header. The capture state also keeps
// the peak and the pre-scale gain.
#pragma once

#include <cstdint>

#include "input/demux.h"

constexpr int AUDIO_TRACKS = 8;

// An AC-3 track's facts from the syncinfo and bsi of a frame header
// (ATSC A/52): acmod and the upper five bits of frmsizecod.
struct Ac3Track {
    int started = 0;  // its output has begun (a file, or the pre-scale decoding)
    int facts = 0;    // acmod and bit_rate_index were read
    int acmod = 0;
    int bit_rate_index = 0;
};

struct AudioCaptureState {
    double prescale_gain = 1.0;
    int audio_peak = 1;
    int normalization = 0;  // normalization switched on
    // Per run.
    Ac3Track ac3[AUDIO_TRACKS];
    int dts_started[AUDIO_TRACKS] = {};
    int mpa_started[AUDIO_TRACKS] = {};
    int lpcm_started = 0;
    // The kinds of audio stream met on each track number since the run's
    // decoding began, as bits 1 << TrackKind: also those that found the
    // track taken by another kind.
    unsigned kinds_met[AUDIO_TRACKS] = {};
};

extern AudioCaptureState audio_capture;

void reset_audio_capture();
// The per-run tables: every track unseen, nothing started.
void clear_audio_tracks();
// The peak measured by a run starts again at every run.
void reset_audio_peak();
// A new set starts without the gain a Pre-Scale Decision chose for the last.
void reset_prescale_gain();
void set_prescale_gain(double gain);
void set_normalization(int on);

// The channel mode of an acmod as the information window names it ("3/2"),
// and the bit rate in kbit/s of a bit-rate index 0-31 (0 where the table
// has none).
const char* ac3_channel_mode_name(int acmod);
int ac3_bit_rate_kbps(int bit_rate_index);

// An audio packet from the demultiplexer: `remaining` payload bytes start at
// the read pointer. Returns the payload bytes left unconsumed, which the
// demultiplexer skips.
std::int32_t capture_audio_packet(TrackKind kind, int track, std::int32_t remaining);
std::int32_t capture_ac3(int track, std::int32_t remaining);
std::int32_t capture_dts(int track, std::int32_t remaining);
std::int32_t capture_lpcm(int track, std::int32_t remaining);
std::int32_t capture_mpa(int track, std::int32_t remaining);

// Audio track capture: the demultiplexer hands it every audio packet it
// meets. Each track's first packet, once decoding has begun, claims the
// track's entry in the track kind table and, for AC-3, records the channel
// mode and bit rate of its first frame header. In a Save Project run the
// tracks are written beside the project: AC-3, DTS and MPEG audio copied as
// they are, the selected AC-3 track decoded to a WAV file instead, Linear
// PCM always as WAV; in a Pre-Scale Decision run the selected AC-3 track is
// decoded only to measure its peak. The capture state also keeps the peak
// and the pre-scale gain.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "input/demux.h"

constexpr int AUDIO_TRACKS = 8;

// An AC-3 track's facts from the syncinfo and bsi of a frame header
// (ATSC A/52): acmod and the upper five bits of frmsizecod.
struct Ac3Track {
    int started = 0;  // its output has begun (a file, or the pre-scale decoding)
    int facts = 0;    // acmod and bit_rate_index were read
    int acmod = 0;
    int bit_rate_index = 0;
    int fscod = 0;
    std::FILE* file = nullptr;  // the demux file
};

// The one WAV file of a run: the selected AC-3 track decoded, or the
// selected Linear PCM track.
struct WavCapture {
    std::FILE* file = nullptr;
    std::string name;
    int rate = 48000;      // of the data fed; the file's when not converted
    bool convert = false;  // 48 kHz data converted to 44.1 kHz
    // Bytes of 16-bit stereo PCM taken in at `rate` (before conversion), and
    // the zero bytes written for a positive delay (at the file's rate).
    std::int64_t data_total = 0;
    std::int64_t silence_total = 0;
    // > 0: bytes of silence still to write; < 0: PCM bytes still to drop.
    std::int64_t pending_delay = 0;
};

// The format a Linear PCM substream header states.
struct LpcmFormat {
    int bits = 16;  // 16, 20 or 24
    int rate = 48000;
    int channels = 2;
    // Bytes of one group of samples as the stream packs them, and the stereo
    // frames it holds: 16 bits take one frame per group, 20 and 24 bits pair
    // two frames (their upper 16 bits first, the low bits after them).
    int group_bytes() const { return bits == 16 ? 2 * channels : bits == 20 ? 5 * channels : 6 * channels; }
    int group_frames() const { return bits == 16 ? 1 : 2; }
};
// The header bytes after the substream number: frame count, first access
// unit (2), emphasis and frame number, then quantization, rate and channels.
LpcmFormat lpcm_format(const std::uint8_t header[6]);

constexpr int LPCM_PACKET_BUFFER_BYTES = 2048;

struct AudioCaptureState {
    double prescale_gain = 1.0;
    int audio_peak = 1;
    int normalization = 0;  // normalization switched on
    // Per run.
    Ac3Track ac3[AUDIO_TRACKS];
    int dts_started[AUDIO_TRACKS] = {};
    int mpa_started[AUDIO_TRACKS] = {};
    int lpcm_started = 0;
    std::FILE* dts_file[AUDIO_TRACKS] = {};
    std::FILE* mpa_file[AUDIO_TRACKS] = {};
    WavCapture wav;
    LpcmFormat lpcm;
    // A group of Linear PCM samples split between two packets.
    std::uint8_t lpcm_carry[48] = {};
    int lpcm_carry_bytes = 0;
    // The audio files this run created, in the order they were created.
    std::vector<std::string> files;
    // Their stdio buffers: large, so that a track costs a write call per
    // 256 KiB and not per 4 KiB. Freed once every file is closed.
    std::vector<std::unique_ptr<char[]>> file_buffers;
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
// The end of a run's audio: the WAV file finished (converter flushed,
// normalized, sizes stated, cut to them) and every audio file closed.
// Called by the worker's end of a run and by the process's end at a GOP of
// 500 pictures; doing nothing when no file is open.
void finish_wav();
void close_audio_files();
// A new set starts without the gain a Pre-Scale Decision chose for the last.
void reset_prescale_gain();
void set_prescale_gain(double gain);
void set_normalization(int on);

// The channel mode of an acmod as the information window names it ("3/2"),
// and the bit rate in kbit/s of a bit-rate index 0-31 (0 where the table
// has none).
const char* ac3_channel_mode_name(int acmod);
int ac3_bit_rate_kbps(int bit_rate_index);
// The channel mode as the audio file names carry it ("3_2").
const char* ac3_channel_mode_file_name(int acmod);
// Milliseconds from the first shown picture to the audio packet's time
// stamp: the difference as a signed 32-bit value, truncated toward zero.
int audio_delay_ms(std::uint32_t audio_pts, std::uint32_t video_pts);

// An audio packet from the demultiplexer: `remaining` payload bytes start at
// the read pointer. Returns the payload bytes left unconsumed, which the
// demultiplexer skips.
std::int32_t capture_audio_packet(TrackKind kind, int track, std::int32_t remaining);
std::int32_t capture_ac3(int track, std::int32_t remaining);
std::int32_t capture_dts(int track, std::int32_t remaining);
std::int32_t capture_lpcm(int track, std::int32_t remaining);
std::int32_t capture_mpa(int track, std::int32_t remaining);

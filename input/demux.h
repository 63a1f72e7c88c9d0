// The program-stream demultiplexer: walks packs and PES packets until the next
// packet of video stream 0xE0, leaving the read pointer on its first payload
// byte. Audio packets are handed to the audio capture on the way; navigation
// packets give the VOB and cell numbers.
#pragma once

#include <cstdint>

// Kinds in the track kind table.
enum TrackKind { TRACK_NONE = 0, TRACK_AC3 = 1, TRACK_MPEG_AUDIO = 2, TRACK_LPCM = 3, TRACK_DTS = 4 };

struct DemuxState {
    std::uint32_t accumulator = 0;
    std::int32_t packet_length = 0;
    std::int32_t remaining = 0;
    std::uint32_t header_length = 0;
    std::uint32_t audio_pts = 0;
    std::uint32_t video_pts = 0;
    int nav_counter = 0;
    int substream = 0;
    std::uint32_t vob_number = 0;
    std::uint32_t cell_number = 0;
    int track_kind[8] = {};
    // The header bytes of the last Linear PCM packet, after its substream
    // number: the capture reads the sample format from them.
    std::uint8_t lpcm_header[6] = {};
    // What the worker tells of its run: the video PTS is taken only until the
    // capture starts, corrected by the B pictures that come before the first
    // I picture's successor at the output frame rate.
    int capture_enabled = 0;
    int leading_b_count = 0;
    float output_frame_rate = 0.0f;
};

extern DemuxState demux;

void next_video_packet();
void reset_demux();
void clear_track_kinds();
// The audio capture claims a track number for the kind of its first packet.
void set_track_kind(int track, TrackKind kind);
void set_capture_enabled(int on);
void set_video_timing(float output_frame_rate, int leading_b_count);
// PTS from the five bytes of a PES header, modulo 2^32.
std::uint32_t decode_pts(const std::uint8_t p[5]);

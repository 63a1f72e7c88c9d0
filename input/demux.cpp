#include "input/demux.h"

#include <cmath>
#include <cstdio>

#include "audio/capture.h"
#include "engine/info.h"
#include "input/bitstream.h"

DemuxState demux;

void reset_demux() { demux = DemuxState{}; }

void clear_track_kinds() {
    for (int& k : demux.track_kind) k = TRACK_NONE;
}

void set_track_kind(int track, TrackKind kind) {
    if (track >= 0 && track < 8) demux.track_kind[track] = kind;
}

void set_capture_enabled(int on) { demux.capture_enabled = on; }

void set_video_timing(float output_frame_rate, int leading_b_count) {
    demux.output_frame_rate = output_frame_rate;
    demux.leading_b_count = leading_b_count;
}

namespace {

inline std::uint8_t fetch_byte() {
    while (bits.rd >= SECTOR_SIZE) refill_by_offset();
    return bits.buffer[bits.rd++];
}

inline std::uint32_t fetch16() {
    std::uint32_t hi = fetch_byte();
    return (hi << 8) | fetch_byte();
}

// Packet and header lengths come from the stream and may be damaged: a
// negative skip would move the read pointer back before the buffer.
inline void skip(std::int64_t n) {
    if (n > 0) bits.rd += n;
}

// A header too short for the PTS its flags announce holds none: reading five
// bytes would take payload bytes, or run past an audio packet into the next one.
inline bool has_pts(std::uint32_t pts_dts_flags, std::uint32_t header_length) {
    return pts_dts_flags >= 0x80 && header_length >= 5;
}

std::uint32_t fetch_pts() {
    std::uint8_t p[5];
    for (auto& b : p) b = fetch_byte();
    return decode_pts(p);
}

// The reader has run past the end of the input so often that only
// sequence-end codes are left: hand them over as a payload so the header
// search sees a start code and ends the run.
void deliver_end_codes() {
    bits.rd = 0;
    bits.packet_end = SECTOR_SIZE;
}

}  // namespace

std::uint32_t decode_pts(const std::uint8_t p[5]) {
    return ((std::uint32_t(p[0]) & 0xFE) << 29) | (((std::uint32_t(p[1]) << 8) | (p[2] & 0xFE)) << 14) |
        (std::uint32_t(p[3]) << 7) | (std::uint32_t(p[4]) >> 1);
}

void next_video_packet() {
    for (;;) {
        if (bits.exhausted) return deliver_end_codes();
        std::uint32_t acc = fetch16() << 16;
        acc |= fetch16();
        while ((acc & 0xFFFFFF00u) != 0x00000100u) {
            if (bits.exhausted) return deliver_end_codes();
            acc = (acc << 8) | fetch_byte();
        }
        demux.accumulator = acc;

        if (acc == 0x1BA) {
            skip(8);
            demux.nav_counter = 0;
        } else if (acc == 0x1BD) {
            // Private stream 1: AC-3, DTS and Linear PCM substreams.
            const std::int32_t L = static_cast<std::int32_t>(fetch16());
            demux.packet_length = L;
            skip(1);
            const std::uint32_t f = fetch_byte();
            const std::uint32_t h = fetch_byte();
            demux.header_length = h;
            if (!has_pts(f, h)) {
                skip(h);
            } else {
                demux.audio_pts = fetch_pts();
                skip(std::int64_t(h) - 5);
            }
            const std::uint32_t s = fetch_byte();
            std::int32_t remaining = L - 4 - static_cast<std::int32_t>(h);
            if (s >= 0x80 && s <= 0x87) {
                skip(3);
                remaining -= 3;
                demux.substream = static_cast<int>(s - 0x80);
                remaining = capture_audio_packet(TRACK_AC3, demux.substream, remaining);
            } else if (s >= 0x88 && s <= 0x8F) {
                skip(3);
                remaining -= 3;
                demux.substream = static_cast<int>(s - 0x88);
                remaining = capture_audio_packet(TRACK_DTS, demux.substream, remaining);
            } else if (s >= 0xA0 && s <= 0xA7) {
                for (std::uint8_t& b : demux.lpcm_header) b = fetch_byte();
                remaining -= 6;
                demux.substream = static_cast<int>(s - 0xA0);
                remaining = capture_audio_packet(TRACK_LPCM, demux.substream, remaining);
            }
            demux.remaining = remaining;
            skip(remaining);
        } else if (acc == 0x1BF) {
            // Private stream 2: the second one after a pack header is the
            // navigation packet that carries the VOB and cell numbers.
            const std::int32_t L = static_cast<std::int32_t>(fetch16());
            demux.packet_length = L;
            ++demux.nav_counter;
            if (demux.nav_counter == 2 && L >= 29) {
                skip(25);
                demux.vob_number = fetch16();
                demux.cell_number = fetch16();
                skip(L - 29);
                char text[16];
                std::snprintf(text, sizeof text, "%d", static_cast<int>(demux.vob_number));
                info_set_text(INFO_VOB_ID, text);
                std::snprintf(text, sizeof text, "%d", static_cast<int>(demux.cell_number));
                info_set_text(INFO_CELL_ID, text);
            } else {
                skip(L);
            }
        } else if (acc >= 0x1C0 && acc <= 0x1C7) {
            const std::int32_t L = static_cast<std::int32_t>(fetch16());
            demux.packet_length = L;
            std::int32_t remaining = L - 1;
            const std::uint32_t b = fetch_byte();
            if ((b & 0xC0) != 0x80) {
                skip(remaining);
                continue;
            }
            const std::uint32_t f = fetch_byte();
            const std::uint32_t h = fetch_byte();
            demux.header_length = h;
            if (has_pts(f, h)) {
                demux.audio_pts = fetch_pts();
                skip(std::int64_t(h) - 5);
            } else {
                skip(h);
            }
            remaining = L - 3 - static_cast<std::int32_t>(h);
            demux.substream = static_cast<int>(acc - 0x1C0);
            remaining = capture_audio_packet(TRACK_MPEG_AUDIO, demux.substream, remaining);
            demux.remaining = remaining;
            skip(remaining);
        } else if (acc == 0x1E0) {
            const std::int32_t L = static_cast<std::int32_t>(fetch16());
            demux.packet_length = L;
            bits.packet_end = bits.rd + L;
            const std::uint32_t b = fetch_byte();
            if ((b & 0xC0) != 0x80) {
                skip(std::int64_t(L) - 1);
                continue;
            }
            const std::uint32_t f = fetch_byte();
            const std::uint32_t h = fetch_byte();
            demux.header_length = h;
            if (!has_pts(f, h) || demux.capture_enabled) {
                skip(h);
            } else {
                std::uint32_t pts = fetch_pts();
                if (demux.output_frame_rate != 0.0f) {
                    // In 64 bits: a count of leading B pictures from a damaged
                    // stream overflows an int here. The PTS counts modulo 2^32.
                    const std::int64_t num = -90000 * std::int64_t(demux.leading_b_count);
                    const float shift = static_cast<float>(num) / demux.output_frame_rate;
                    pts += static_cast<std::uint32_t>(
                        std::isfinite(shift) && std::fabs(shift) < 9e18f ? static_cast<std::int64_t>(shift) : 0);
                }
                demux.video_pts = pts;
                skip(std::int64_t(h) - 5);
            }
            const std::int64_t payload = bits.packet_end - bits.rd;
            // A header longer than its packet leaves no payload: go on with the
            // next start code from here.
            if (payload <= 0) continue;
            bits.video_payload_count += payload;
            return;
        } else if (acc >= 0x1BB) {
            skip(fetch16());
        }
        // Codes below 0x1BA: nothing is skipped.
    }
}

#include "audio/capture.h"

#include "input/bitstream.h"

AudioCaptureState audio_capture;

namespace {

const char* const AC3_CHANNEL_MODES[8] = {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"};

// kbit/s by the upper five bits of frmsizecod; 19 to 31 name no rate.
const int AC3_BIT_RATES[32] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

// The next payload byte, refilling the buffer as the demultiplexer does.
inline std::uint8_t fetch_byte() {
    while (bits.rd >= SECTOR_SIZE) refill_by_offset();
    return bits.buffer[bits.rd++];
}

// The first packet of a track claims the track's kind, once decoding has
// begun and while no stream has claimed that track number.
bool claim_track(int track, TrackKind kind) {
    if (!demux.capture_enabled || demux.track_kind[track] != TRACK_NONE) return false;
    set_track_kind(track, kind);
    return true;
}

void note_met(int track, TrackKind kind) {
    if (demux.capture_enabled) audio_capture.kinds_met[track] |= 1u << kind;
}

bool valid_track(int track) { return track >= 0 && track < AUDIO_TRACKS; }

// Finds the first sync word (0x0B77) of the payload and reads acmod and the
// bit-rate index from the header after it. Only the payload is searched: a
// header that does not lie whole in it is not read. Returns the payload left
// after what was read.
std::int32_t read_ac3_facts(Ac3Track& t, std::int32_t remaining) {
    std::uint32_t word = 0;
    bool found = false;
    for (int taken = 0; remaining > 0;) {
        word = ((word << 8) | fetch_byte()) & 0xFFFF;
        --remaining;
        if (++taken >= 2 && word == 0x0B77) {
            found = true;
            break;
        }
    }
    // crc1 (2 bytes), fscod and frmsizecod, bsid and bsmod, then acmod.
    if (!found || remaining < 5) return remaining;
    fetch_byte();
    fetch_byte();
    const std::uint8_t rate = fetch_byte();
    fetch_byte();
    const std::uint8_t mode = fetch_byte();
    remaining -= 5;
    t.bit_rate_index = (rate >> 1) & 0x1F;
    t.acmod = mode >> 5;
    t.facts = 1;
    // Saving or pre-scaling, the track's output would begin here, from the
    // sync word on.
    return remaining;
}

}  // namespace

void reset_audio_capture() { audio_capture = AudioCaptureState{}; }

void clear_audio_tracks() {
    for (Ac3Track& t : audio_capture.ac3) t = Ac3Track{};
    for (int i = 0; i < AUDIO_TRACKS; ++i) {
        audio_capture.dts_started[i] = 0;
        audio_capture.mpa_started[i] = 0;
        audio_capture.kinds_met[i] = 0;
    }
    audio_capture.lpcm_started = 0;
}

void reset_audio_peak() { audio_capture.audio_peak = 1; }

void reset_prescale_gain() { audio_capture.prescale_gain = 1.0; }

void set_prescale_gain(double gain) { audio_capture.prescale_gain = gain; }

void set_normalization(int on) { audio_capture.normalization = on; }

const char* ac3_channel_mode_name(int acmod) { return AC3_CHANNEL_MODES[acmod & 7]; }

int ac3_bit_rate_kbps(int bit_rate_index) { return AC3_BIT_RATES[bit_rate_index & 0x1F]; }

std::int32_t capture_audio_packet(TrackKind kind, int track, std::int32_t remaining) {
    if (!valid_track(track) || remaining <= 0) return remaining;
    switch (kind) {
        case TRACK_AC3: return capture_ac3(track, remaining);
        case TRACK_DTS: return capture_dts(track, remaining);
        case TRACK_LPCM: return capture_lpcm(track, remaining);
        case TRACK_MPEG_AUDIO: return capture_mpa(track, remaining);
        default: return remaining;
    }
}

std::int32_t capture_ac3(int track, std::int32_t remaining) {
    note_met(track, TRACK_AC3);
    Ac3Track& t = audio_capture.ac3[track];
    // A started track's packets go to its output (written with the files).
    if (t.started) return remaining;
    if (claim_track(track, TRACK_AC3)) return read_ac3_facts(t, remaining);
    // A first packet without a whole frame header leaves the facts to the
    // track's next packets.
    if (demux.capture_enabled && demux.track_kind[track] == TRACK_AC3 && !t.facts) return read_ac3_facts(t, remaining);
    return remaining;
}

std::int32_t capture_dts(int track, std::int32_t remaining) {
    note_met(track, TRACK_DTS);
    if (!audio_capture.dts_started[track]) claim_track(track, TRACK_DTS);
    return remaining;
}

std::int32_t capture_lpcm(int track, std::int32_t remaining) {
    note_met(track, TRACK_LPCM);
    if (!audio_capture.lpcm_started) claim_track(track, TRACK_LPCM);
    return remaining;
}

std::int32_t capture_mpa(int track, std::int32_t remaining) {
    note_met(track, TRACK_MPEG_AUDIO);
    if (!audio_capture.mpa_started[track]) claim_track(track, TRACK_MPEG_AUDIO);
    return remaining;
}

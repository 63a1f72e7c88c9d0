#include "audio/capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "audio/ac3.h"
#include "audio/normalize.h"
#include "audio/resample.h"
#include "audio/wav.h"
#include "engine/host_door.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "input/bitstream.h"

AudioCaptureState audio_capture;

namespace {

const char* const AC3_CHANNEL_MODES[8] = {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"};
const char* const AC3_CHANNEL_FILE_MODES[8] = {"1+1", "1_0", "2_0", "3_0", "2_1", "3_1", "2_2", "3_2"};

// kbit/s by the upper five bits of frmsizecod; 19 to 31 name no rate.
const int AC3_BIT_RATES[32] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

const int AC3_RATES[4] = {48000, 44100, 32000, 48000};
const int LPCM_RATES[4] = {48000, 96000, 44100, 32000};

// The next payload byte, refilling the buffer as the demultiplexer does.
inline std::uint8_t fetch_byte() {
    while (bits.rd >= SECTOR_SIZE) refill_by_offset();
    return bits.buffer[bits.rd++];
}

// Hands the next `n` payload bytes to `sink` in the pieces the buffer holds,
// refilling it sector by sector.
template <class Sink>
void take_payload(std::int32_t n, Sink&& sink) {
    while (n > 0) {
        while (bits.rd >= SECTOR_SIZE) refill_by_offset();
        const int piece = static_cast<int>(std::min<std::int64_t>(n, SECTOR_SIZE - bits.rd));
        sink(bits.buffer + bits.rd, piece);
        bits.rd += piece;
        n -= piece;
    }
}

// The first packet of a track claims the track's kind, once decoding has
// begun and while no stream has claimed that track number.
bool claim_track(int track, TrackKind kind) {
    if (!demux.capture_enabled || demux.track_kind[track] != TRACK_NONE) return false;
    set_track_kind(track, kind);
    return true;
}

// A track whose kind this packet's kind already holds, but whose first
// packets held no sync word: it is examined again as a first packet.
bool claimed_by(int track, TrackKind kind) { return demux.capture_enabled && demux.track_kind[track] == kind; }

void note_met(int track, TrackKind kind) {
    if (demux.capture_enabled) audio_capture.kinds_met[track] |= 1u << kind;
}

bool valid_track(int track) { return track >= 0 && track < AUDIO_TRACKS; }

// A Save Project run writes its audio beside its open project file.
bool saving() { return run.project_saving != 0 && project.file != nullptr; }

bool selected(int track) { return track == static_cast<int>(settings.Track_Number); }

bool demux_route(int track) {
    const int method = settings.Output_Method;
    return saving() && (method == 3 || (method == 1 && selected(track)));
}

bool wav_route(int track) { return saving() && static_cast<int>(settings.Output_Method) == 2 && selected(track); }

int delay_ms() { return audio_delay_ms(demux.audio_pts, demux.video_pts); }

std::string name_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string name_of(const char* format, ...) {
    char text[MAX_PATH_LENGTH + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Creates an audio file; one that cannot be created is said once, and the
// run and the other tracks go on without it.
std::FILE* create_file(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) {
        const int err = errno;
        host_door().message("Cannot create the audio file\n" + name + "\n" + std::strerror(err), platform::MB_OK);
        return nullptr;
    }
    audio_capture.files.push_back(name);
    constexpr std::size_t BUFFER_BYTES = 256 * 1024;
    audio_capture.file_buffers.push_back(std::make_unique<char[]>(BUFFER_BYTES));
    std::setvbuf(f, audio_capture.file_buffers.back().get(), _IOFBF, BUFFER_BYTES);
    return f;
}

// Payload bytes go to a demux file only while the stream has data: from the
// end of the data on the buffer holds no more of it.
void write_piece(std::FILE* f, const std::uint8_t* p, int n) {
    if (f && !file_set.end_of_data) std::fwrite(p, 1, static_cast<std::size_t>(n), f);
}

void write_payload(std::FILE* f, std::int32_t remaining) {
    take_payload(remaining, [f](const std::uint8_t* p, int n) { write_piece(f, p, n); });
}

// Searches the packet's payload for a sync word: AC-3's 0x0B77, or for MPEG
// audio the first 16-bit value of at least 0xFFF0. Only the packet is
// searched. On success both sync bytes are consumed (they are handed back in
// `sync`) and the payload after them is left.
bool find_sync(std::int32_t& remaining, bool mpeg, std::uint8_t sync[2]) {
    std::uint32_t word = 0;
    for (int taken = 0; remaining > 0;) {
        word = ((word << 8) | fetch_byte()) & 0xFFFF;
        --remaining;
        if (++taken < 2) continue;
        if (mpeg ? word >= 0xFFF0 : word == 0x0B77) {
            sync[0] = static_cast<std::uint8_t>(word >> 8);
            sync[1] = static_cast<std::uint8_t>(word);
            return true;
        }
    }
    return false;
}

// ---- The WAV file ----------------------------------------------------------

void measure_peak(const std::uint8_t* p, int n) {
    int peak = audio_capture.audio_peak;
    for (int i = 0; i + 1 < n; i += 2) {
        const int v = static_cast<std::int16_t>(p[i] | (p[i + 1] << 8));
        peak = std::max(peak, v < 0 ? -v : v);
    }
    audio_capture.audio_peak = peak;
}

// W1-W3: the file, its header, the converter and the silence of a positive
// delay. `rate` is the data's; only 48 kHz data is converted.
void open_wav(const std::string& name, int rate) {
    WavCapture& w = audio_capture.wav;
    w = WavCapture{};
    w.rate = rate;
    // Whole stereo frames at the data's rate: 192 bytes a millisecond at 48 kHz.
    w.pending_delay = std::int64_t(delay_ms()) * rate / 1000 * WAV_FRAME_BYTES;
    w.name = name;
    w.file = create_file(name);
    if (!w.file) return;
    wav_write_header(w.file);
    w.convert = rate == 48000 && static_cast<int>(settings.SRC_Precision) != 0;
    if (w.convert) {
        wav_set_44k(w.file);
        src_init();
    } else if (rate != 48000) {
        wav_set_rate(w.file, static_cast<std::uint32_t>(rate));
    }
    if (w.pending_delay > 0) {
        std::int64_t silence = w.pending_delay;
        if (w.convert) silence = src_output_frames(silence / WAV_FRAME_BYTES) * WAV_FRAME_BYTES;
        silence = std::min(silence, WAV_MAX_FRAME_DATA);
        static const std::uint8_t zeros[4096] = {};
        // Only what is written counts: the end of the data stops the silence.
        while (silence > 0 && !file_set.end_of_data) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(silence, sizeof zeros));
            const std::size_t written = std::fwrite(zeros, 1, piece, w.file);
            w.silence_total += static_cast<std::int64_t>(written);
            if (written != piece) break;
            silence -= static_cast<std::int64_t>(piece);
        }
        w.pending_delay = 0;
    }
}

// W4: n bytes of 16-bit stereo PCM, after what a negative delay drops.
void emit(const std::uint8_t* p, int n) {
    WavCapture& w = audio_capture.wav;
    if (!w.file || n <= 0) return;
    if (w.pending_delay < 0) {
        const int drop = static_cast<int>(std::min<std::int64_t>(n, -w.pending_delay));
        w.pending_delay += drop;
        p += drop;
        n -= drop;
        if (n == 0) return;
    }
    if (file_set.end_of_data) return;
    if (w.convert) {
        src_feed(w.file, n, p);
    } else {
        std::fwrite(p, 1, static_cast<std::size_t>(n), w.file);
        if (audio_capture.normalization) measure_peak(p, n);
    }
    w.data_total += n;
}

// ---- AC-3 ------------------------------------------------------------------

// Decodes a piece of a track's AC-3 into the PCM buffer; the WAV route
// emits what it gives, the pre-scale run only measures.
void decode_piece(const std::uint8_t* p, int n, bool to_wav) {
    const int count = ac3_decode(p, n, 0);
    if (to_wav) emit(ac3_pcm_buffer, count);
}

void decode_payload(std::int32_t remaining, bool to_wav) {
    take_payload(remaining, [to_wav](const std::uint8_t* p, int n) { decode_piece(p, n, to_wav); });
}

// The first packet whose payload holds a sync word and the frame header
// after it: the facts are read from the header, which is kept and handed on
// with the payload (nothing is read twice or moved back). Without them the
// packet is passed over and the track's next packet is examined again.
std::int32_t ac3_first_packet(int track, Ac3Track& t, std::int32_t remaining) {
    std::uint8_t head[7];
    if (!find_sync(remaining, false, head)) return remaining;
    // crc1 (2 bytes), fscod and frmsizecod, bsid and bsmod, then acmod.
    if (remaining < 5) return remaining;
    for (int i = 2; i < 7; ++i) head[i] = fetch_byte();
    remaining -= 5;
    t.fscod = head[4] >> 6;
    t.bit_rate_index = (head[4] >> 1) & 0x1F;
    t.acmod = head[6] >> 5;
    t.facts = 1;

    if (run.prescale && selected(track)) {
        ac3_reset();
        decode_piece(head, 7, false);
        decode_payload(remaining, false);
        t.started = 1;
        return 0;
    }
    if (wav_route(track)) {
        const int rate = AC3_RATES[t.fscod];
        open_wav(name_of("%s AC3 T%02d %sch %dKbps %s.wav", project.base.c_str(), track + 1,
                         ac3_channel_mode_file_name(t.acmod), ac3_bit_rate_kbps(t.bit_rate_index),
                         rate != 48000                                  ? (rate == 44100 ? "44.1KHz" : "32KHz")
                             : static_cast<int>(settings.SRC_Precision) ? "44.1KHz"
                                                                        : "48KHz"),
                 rate);
        ac3_reset();
        decode_piece(head, 7, true);
        decode_payload(remaining, true);
        t.started = 1;
        return 0;
    }
    if (demux_route(track)) {
        t.file =
            create_file(name_of("%s AC3 T%02d %sch %dKbps DELAY %dms.ac3", project.base.c_str(), track + 1,
                                ac3_channel_mode_file_name(t.acmod), ac3_bit_rate_kbps(t.bit_rate_index), delay_ms()));
        write_piece(t.file, head, 7);
        write_payload(t.file, remaining);
        t.started = 1;
        return 0;
    }
    return remaining;
}

// ---- Linear PCM --------------------------------------------------------------

// The upper 16 bits of the first two channels of each group, as 16-bit
// little-endian stereo (one channel heard on both sides).
int lpcm_group_to_pcm(const LpcmFormat& f, const std::uint8_t* g, std::uint8_t* out) {
    const int frames = f.group_frames();
    for (int i = 0; i < frames; ++i) {
        const std::uint8_t* left = g + 2 * (i * f.channels);
        const std::uint8_t* right = f.channels > 1 ? left + 2 : left;
        out[4 * i] = left[1];
        out[4 * i + 1] = left[0];
        out[4 * i + 2] = right[1];
        out[4 * i + 3] = right[0];
    }
    return 4 * frames;
}

// A piece of Linear PCM payload through the packet buffer: whole groups of
// samples become 16-bit stereo and are emitted; a group split between
// packets waits in the carry for its rest.
void lpcm_piece(const std::uint8_t* p, int n) {
    AudioCaptureState& a = audio_capture;
    const LpcmFormat& f = a.lpcm;
    const int group = f.group_bytes();
    std::uint8_t out[LPCM_PACKET_BUFFER_BYTES];
    int used = 0;
    while (n > 0) {
        if (a.lpcm_carry_bytes > 0 || n < group) {
            const int take = std::min(n, group - a.lpcm_carry_bytes);
            std::memcpy(a.lpcm_carry + a.lpcm_carry_bytes, p, static_cast<std::size_t>(take));
            a.lpcm_carry_bytes += take;
            p += take;
            n -= take;
            if (a.lpcm_carry_bytes < group) break;
            a.lpcm_carry_bytes = 0;
            used += lpcm_group_to_pcm(f, a.lpcm_carry, out + used);
        } else {
            used += lpcm_group_to_pcm(f, p, out + used);
            p += group;
            n -= group;
        }
        if (used + 8 > LPCM_PACKET_BUFFER_BYTES) {
            emit(out, used);
            used = 0;
        }
    }
    emit(out, used);
}

void lpcm_payload(std::int32_t remaining) { take_payload(remaining, lpcm_piece); }

}  // namespace

LpcmFormat lpcm_format(const std::uint8_t header[6]) {
    LpcmFormat f;
    const int quantization = header[4] >> 6;
    // The reserved fourth quantization is taken as 16 bits.
    f.bits = quantization == 1 ? 20 : quantization == 2 ? 24 : 16;
    f.rate = LPCM_RATES[(header[4] >> 4) & 3];
    f.channels = (header[4] & 7) + 1;
    return f;
}

void reset_audio_capture() {
    close_audio_files();
    audio_capture = AudioCaptureState{};
}

void clear_audio_tracks() {
    close_audio_files();
    for (Ac3Track& t : audio_capture.ac3) t = Ac3Track{};
    for (int i = 0; i < AUDIO_TRACKS; ++i) {
        audio_capture.dts_started[i] = 0;
        audio_capture.mpa_started[i] = 0;
        audio_capture.kinds_met[i] = 0;
    }
    audio_capture.lpcm_started = 0;
    audio_capture.lpcm = LpcmFormat{};
    audio_capture.lpcm_carry_bytes = 0;
    audio_capture.wav = WavCapture{};
    audio_capture.files.clear();
}

void finish_wav() {
    WavCapture& w = audio_capture.wav;
    if (!w.file) return;
    std::int64_t data = w.silence_total;
    if (w.convert) {
        // What was fed before the end of the data is written whole, the
        // filter's response to its last frames included.
        src_finish(w.file);
        data += src_output_frames(resampler.fed) * WAV_FRAME_BYTES;
    } else {
        data += w.data_total;
    }
    data = std::min(data, WAV_MAX_FRAME_DATA);
    std::fflush(w.file);
    NormalizeRequest r;
    r.input = nullptr;
    r.input_offset = WAV_HEADER_SIZE;
    r.name = w.name.c_str();
    r.output = w.file;
    r.output_offset = WAV_HEADER_SIZE;
    r.length = data;
    normalize_file(r);
    wav_finish(w.file, data);
    std::fclose(w.file);
    w.file = nullptr;
}

void close_audio_files() {
    AudioCaptureState& a = audio_capture;
    if (a.wav.file) finish_wav();
    for (int i = 0; i < AUDIO_TRACKS; ++i) {
        for (std::FILE** f : {&a.ac3[i].file, &a.dts_file[i], &a.mpa_file[i]}) {
            if (*f) std::fclose(*f);
            *f = nullptr;
        }
    }
    a.file_buffers.clear();
}

void reset_audio_peak() { audio_capture.audio_peak = 1; }

void reset_prescale_gain() { audio_capture.prescale_gain = 1.0; }

void set_prescale_gain(double gain) { audio_capture.prescale_gain = gain; }

void set_normalization(int on) { audio_capture.normalization = on; }

const char* ac3_channel_mode_name(int acmod) { return AC3_CHANNEL_MODES[acmod & 7]; }

const char* ac3_channel_mode_file_name(int acmod) { return AC3_CHANNEL_FILE_MODES[acmod & 7]; }

int ac3_bit_rate_kbps(int bit_rate_index) { return AC3_BIT_RATES[bit_rate_index & 0x1F]; }

int audio_delay_ms(std::uint32_t audio_pts, std::uint32_t video_pts) {
    return static_cast<std::int32_t>(audio_pts - video_pts) / 90;
}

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
    if (t.started) {
        if (run.prescale && selected(track)) decode_payload(remaining, false);
        else if (audio_capture.wav.file && wav_route(track)) decode_payload(remaining, true);
        else if (t.file) write_payload(t.file, remaining);
        else return remaining;  // its file could not be created
        return 0;
    }
    // A first packet without a whole frame header leaves the facts, and the
    // track's output, to its next packets.
    if (claim_track(track, TRACK_AC3) || (claimed_by(track, TRACK_AC3) && !t.facts))
        return ac3_first_packet(track, t, remaining);
    return remaining;
}

std::int32_t capture_dts(int track, std::int32_t remaining) {
    note_met(track, TRACK_DTS);
    if (audio_capture.dts_started[track]) {
        if (!audio_capture.dts_file[track]) return remaining;
        write_payload(audio_capture.dts_file[track], remaining);
        return 0;
    }
    if (!claim_track(track, TRACK_DTS) || !demux_route(track)) return remaining;
    audio_capture.dts_file[track] =
        create_file(name_of("%s DTS T%02d DELAY %dms.dts", project.base.c_str(), track + 1, delay_ms()));
    audio_capture.dts_started[track] = 1;
    write_payload(audio_capture.dts_file[track], remaining);
    return 0;
}

std::int32_t capture_mpa(int track, std::int32_t remaining) {
    note_met(track, TRACK_MPEG_AUDIO);
    if (audio_capture.mpa_started[track]) {
        if (!audio_capture.mpa_file[track]) return remaining;
        write_payload(audio_capture.mpa_file[track], remaining);
        return 0;
    }
    // A first packet without a frame sync is passed over; the track's next
    // packet is examined again.
    if (!claim_track(track, TRACK_MPEG_AUDIO) && !claimed_by(track, TRACK_MPEG_AUDIO)) return remaining;
    std::uint8_t sync[2];
    if (!demux_route(track) || !find_sync(remaining, true, sync)) return remaining;
    audio_capture.mpa_file[track] =
        create_file(name_of("%s MPA T%02d DELAY %dms.mpa", project.base.c_str(), track + 1, delay_ms()));
    audio_capture.mpa_started[track] = 1;
    write_piece(audio_capture.mpa_file[track], sync, 2);
    write_payload(audio_capture.mpa_file[track], remaining);
    return 0;
}

std::int32_t capture_lpcm(int track, std::int32_t remaining) {
    note_met(track, TRACK_LPCM);
    AudioCaptureState& a = audio_capture;
    if (a.lpcm_started) {
        if (!selected(track) || demux.track_kind[track] != TRACK_LPCM || !a.wav.file) return remaining;
        lpcm_payload(remaining);
        return 0;
    }
    if (!claim_track(track, TRACK_LPCM) || !wav_route(track)) return remaining;
    a.lpcm = lpcm_format(demux.lpcm_header);
    a.lpcm_carry_bytes = 0;
    open_wav(name_of("%s LPCM T%02d %s.wav", project.base.c_str(), track + 1,
                     a.lpcm.rate != 48000                           ? (a.lpcm.rate == 96000       ? "96KHz"
                                                                           : a.lpcm.rate == 44100 ? "44.1KHz"
                                                                                                  : "32KHz")
                         : static_cast<int>(settings.SRC_Precision) ? "44.1KHz"
                                                                    : "48KHz"),
             a.lpcm.rate);
    a.lpcm_started = 1;
    lpcm_payload(remaining);
    return 0;
}

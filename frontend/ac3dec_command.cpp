#include "frontend/ac3dec_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/ac3.h"
#include "audio/resample.h"
#include "audio/wav.h"
#include "engine/engine.h"
#include "engine/settings.h"
#include "frontend/cli.h"

namespace {

const char* const USAGE =
    "Usage: kestrel ac3dec INPUT.ac3 OUTPUT.wav [--drc off|light|normal|heavy] [--downmix]\n"
    "                      [--src off|low|mid|high|ultra]\n"
    "\n"
    "Decodes a demultiplexed AC-3 track to a 16-bit stereo WAV file, every channel\n"
    "mode mixed to two channels. The input is the track alone, its frames one after\n"
    "the other; a VOB is refused (take its track out first).\n"
    "\n"
    "  --drc LEVEL   dynamic range control (default: normal)\n"
    "  --downmix     Dolby Surround compatible downmix\n"
    "  --src LEVEL   convert 48 kHz to 44.1 kHz with this precision (default: off)\n";

// The largest AC-3 frame: 1920 words.
constexpr int LARGEST_FRAME = 3840;

// Whether the input is a track of AC-3 frames one after the other, as a
// demultiplexed track is. A program stream (a VOB: a pack header first) is
// not, whatever AC-3 its packets carry. The frames must begin within the
// first LARGEST_FRAME bytes (a track cut inside a frame starts with its
// tail), and from there frames followed by the next frame's sync word (or by
// the end) must make up four fifths of the bytes. Damage inside a frame
// keeps the chain; where the next sync word is damaged, the one after it
// serves (the frames of a track have one size), so a damaged sync word costs
// only its frame. Sync words met inside other data do not follow one
// another.
struct FrameChain {
    std::vector<std::uint8_t> pending;  // bytes not walked yet
    std::int64_t pending_at = 0;        // their position in the input
    std::int64_t first = -1;            // where the first chained frame begins
    std::int64_t covered = 0;           // bytes in chained frames
    std::int64_t size = 0;
    bool program_stream = false;

    // Length of the frame whose sync word is at pending[i], 0 for none.
    int frame_at(std::size_t i) const {
        if (i + 5 > pending.size() || pending[i] != 0x0B || pending[i + 1] != 0x77) return 0;
        return 2 * ac3_frame_words(pending[i + 4] >> 6, pending[i + 4] & 0x3F);
    }

    void walk(bool at_end) {
        std::size_t i = 0;
        const std::size_t n = pending.size();
        // Short of the end, two whole frames and a sync word lie ahead.
        while (at_end ? i < n : i + 2 * LARGEST_FRAME + 5 <= n) {
            const std::size_t length = static_cast<std::size_t>(frame_at(i));
            if (length > 0 && (i + length >= n || frame_at(i + length) > 0 || frame_at(i + 2 * length) > 0)) {
                if (first < 0) first = pending_at + static_cast<std::int64_t>(i);
                covered += static_cast<std::int64_t>(std::min(length, n - i));
                i += length;
            } else {
                ++i;
            }
        }
        i = std::min(i, n);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
        pending_at += static_cast<std::int64_t>(i);
    }

    void feed(const std::uint8_t* data, std::size_t length) {
        static const std::uint8_t pack_start[4] = {0x00, 0x00, 0x01, 0xBA};
        if (size == 0 && length >= 4 && std::memcmp(data, pack_start, 4) == 0) program_stream = true;
        pending.insert(pending.end(), data, data + length);
        size += static_cast<std::int64_t>(length);
        if (pending.size() >= 4 * LARGEST_FRAME) walk(false);
    }
    void finish() { walk(true); }

    // Known before the end: no track.
    bool refused_early() const {
        return program_stream || (first < 0 ? pending_at >= LARGEST_FRAME : first >= LARGEST_FRAME);
    }
    bool is_track() const {
        return !program_stream && first >= 0 && first < LARGEST_FRAME && covered * 5 >= (size - first) * 4;
    }
};

int index_of(const std::string& v, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (v == names[i]) return i;
    return -1;
}

}  // namespace

int ac3dec_command(int argc, char** argv) {
    static const char* const drc_names[] = {"off", "light", "normal", "heavy"};
    static const char* const src_names[] = {"off", "low", "mid", "high", "ultra"};
    std::string input, output;
    int drc = 2, downmix = 0, src = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--drc" || a == "--src") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrel: ac3dec: %s needs a value\n", a.c_str());
                return 2;
            }
            const std::string v = argv[++i];
            const int k = a == "--drc" ? index_of(v, drc_names, 4) : index_of(v, src_names, 5);
            if (k < 0) {
                std::fprintf(stderr, "kestrel: ac3dec: %s: unknown level %s\n", a.c_str(), v.c_str());
                return 2;
            }
            (a == "--drc" ? drc : src) = k;
        } else if (a == "--downmix") {
            downmix = 1;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "kestrel: ac3dec: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else if (input.empty()) {
            input = a;
        } else if (output.empty()) {
            output = a;
        } else {
            std::fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    if (input.empty() || output.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }

    // Audio alone needs no window: the engine's set-up chooses the kernels.
    engine_init();
    settings.DR_Control = drc;
    settings.DS_Downmix = downmix;
    settings.SRC_Precision = src;

    if (!cli_check_input(input, false)) return 1;
    if (cli_same_file(input, output)) {
        cli_error(output, "is also the input");
        return 1;
    }
    std::FILE* in = std::fopen(input.c_str(), "rb");
    if (!in) {
        cli_error(input, cli_reason(errno));
        return 1;
    }
    CliOutput wav;
    if (!cli_open_output(output, &wav)) {
        std::fclose(in);
        return 1;
    }
    std::FILE* out = wav.file;
    // Whole megabytes to the file and 64 KiB from it instead of the default
    // buffer's few kilobytes: one system call per frame cost more than the
    // copies themselves.
    static char out_buffer[1 << 20], in_buffer[1 << 16];
    std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
    std::setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    // The reason of the first failed write, for the message.
    auto wrote = [&](bool done) {
        if (!done && !wav.write_failed) {
            wav.write_failed = true;
            wav.error_number = errno;
        }
    };
    errno = 0;
    wrote(wav_write_header(out));
    ac3_reset();
    FrameChain chain;
    std::int64_t data_bytes = 0;
    // The header takes the stream's rate at its first frame; only 48 kHz is
    // converted (the converter's ratio is 147/160).
    bool rate_known = false, converting = false;
    // Sector-sized pieces, as the capture hands them over.
    std::uint8_t piece[2048];
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) {
        chain.feed(piece, n);
        if (chain.refused_early()) break;
        const int bytes = ac3_decode(piece, static_cast<int>(n), 0);
        if (bytes <= 0) continue;
        if (!rate_known) {
            rate_known = true;
            const int rate = ac3.sample_rate;
            converting = src && rate == 48000;
            errno = 0;
            if (converting) {
                wrote(wav_set_44k(out));
                src_init(SrcWrites::always);
            } else if (rate != 48000) {
                wrote(wav_set_rate(out, static_cast<std::uint32_t>(rate)));
                if (src)
                    std::fprintf(stderr, "kestrel: %s: a %d Hz stream: written at its own rate, not converted\n",
                                 input.c_str(), rate);
            }
        }
        errno = 0;
        if (converting) {
            src_feed(out, bytes, ac3_pcm_buffer);
            wrote(!resampler.write_failed);
        } else {
            wrote(std::fwrite(ac3_pcm_buffer, 1, static_cast<std::size_t>(bytes), out) ==
                  static_cast<std::size_t>(bytes));
            data_bytes += bytes;
        }
    }
    const bool read_error = std::ferror(in) != 0;
    const int read_errno = errno;
    std::fclose(in);
    chain.finish();
    if (read_error || !chain.is_track() || ac3.frames_decoded == 0) {
        cli_discard_output(&wav);
        if (read_error) cli_error(input, read_errno ? cli_reason(read_errno) : "read error");
        else if (!chain.is_track()) cli_error(input, "not an AC-3 stream");
        else cli_error(input, "no AC-3 frame found");
        return 1;
    }
    errno = 0;
    if (converting) {
        // The duration of the input, no more: the converter's tail past it is cut.
        src_finish(out);
        data_bytes = src_output_frames(resampler.fed) * WAV_FRAME_BYTES;
        wrote(!resampler.write_failed);
    }
    errno = 0;
    const WavEnd end = wav_finish(out, data_bytes);
    wrote(end.ok);
    if (end.capped)
        std::fprintf(stderr, "kestrel: %s: longer than a WAV file can state: cut at %lld bytes of audio\n",
                     output.c_str(), static_cast<long long>(end.data_size));
    if (!cli_finish_output(&wav)) return 1;
    if (ac3.frames_rejected || ac3.frames_crc_failed)
        std::fprintf(stderr, "kestrel: %s: %d damaged frames, %d of them kept in place as silence\n", input.c_str(),
                     ac3.frames_rejected + ac3.frames_crc_failed, ac3.frames_silenced);
    return 0;
}

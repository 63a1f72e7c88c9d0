#include "frontend/ac3dec_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/ac3.h"
#include "audio/resample.h"
#include "audio/wav.h"
#include "frontend/host_window.h"
#include "frontend/settings.h"

namespace {

const char* const USAGE =
    "Usage: kestrel ac3dec INPUT.ac3 OUTPUT.wav [--drc off|light|normal|heavy] [--downmix]\n"
    "                      [--src off|low|mid|high|ultra]\n"
    "\n"
    "Decodes a demultiplexed AC-3 track to a 16-bit stereo WAV file, every channel\n"
    "mode mixed to two channels.\n"
    "\n"
    "  --drc LEVEL   dynamic range control (default: normal)\n"
    "  --downmix     Dolby Surround compatible downmix\n"
    "  --src LEVEL   convert 48 kHz to 44.1 kHz with this precision (default: off)\n";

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

    create_host_window();
    init_host_window(0);
    settings.DR_Control = drc;
    settings.DS_Downmix = downmix;
    settings.SRC_Precision = src;

    std::FILE* in = std::fopen(input.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "kestrel: %s: %s\n", input.c_str(), std::strerror(errno));
        return 1;
    }
    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "kestrel: %s: %s\n", output.c_str(), std::strerror(errno));
        std::fclose(in);
        return 1;
    }
    // Whole megabytes to the file and 64 KiB from it instead of the default
    // buffer's few kilobytes: one system call per frame cost more than the
    // copies themselves.
    static char out_buffer[1 << 20], in_buffer[1 << 16];
    std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
    std::setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    bool ok = wav_write_header(out);
    if (src) {
        ok = wav_set_44k(out) && ok;
        src_init(SrcWrites::always);
    }
    ac3_reset();
    std::int64_t data_bytes = 0;
    // Sector-sized pieces, as the capture hands them over.
    std::uint8_t piece[2048];
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) {
        const int bytes = ac3_decode(piece, static_cast<int>(n), 0);
        if (bytes <= 0) continue;
        if (src) {
            src_feed(out, bytes, ac3_pcm_buffer);
        } else {
            ok = std::fwrite(ac3_pcm_buffer, 1, static_cast<std::size_t>(bytes), out) == static_cast<std::size_t>(bytes) && ok;
            data_bytes += bytes;
        }
    }
    const bool read_error = std::ferror(in) != 0;
    std::fclose(in);
    if (src) {
        src_flush(out);
        data_bytes = resampler.outputs * 4;
        ok = ok && !resampler.write_failed;
    }
    ok = wav_fix_sizes(out, data_bytes) && ok;
    ok = std::fclose(out) == 0 && ok;
    if (read_error) {
        std::fprintf(stderr, "kestrel: %s: read error\n", input.c_str());
        return 1;
    }
    if (!ok) {
        std::fprintf(stderr, "kestrel: %s: write failed\n", output.c_str());
        return 1;
    }
    if (ac3.frames_decoded == 0) {
        std::fprintf(stderr, "kestrel: %s: no AC-3 frame found\n", input.c_str());
        return 1;
    }
    if (ac3.frames_rejected || ac3.frames_crc_failed)
        std::fprintf(stderr, "kestrel: %s: %d damaged frames left out\n", input.c_str(),
                     ac3.frames_rejected + ac3.frames_crc_failed);
    return 0;
}

// The RIFF chunk reader and the format check of WAV post-processing over a
// file holding the input (damaged, truncated and oversized chunks), and for
// an accepted file one post-processing pass: the output must hold exactly
// what its header states. The last input byte chooses the conversion
// (off or "Low"), normalization and the delay (-60 .. 60 ms).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/capture.h"
#include "audio/wav_post.h"
#include "engine/settings.h"
#include "fuzz_support.h"
#include "platform/riff.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Every chunk of the form, each read up to 64 bytes.
void walk_chunks(const std::string& path) {
    platform::RiffReader riff;
    if (!riff.open(path) || !riff.descend_form("WAVE")) return;
    platform::RiffChunk c;
    std::uint8_t buffer[64];
    for (const char* id : {"fmt ", "data", "LIST"}) {
        riff.rewind_form();
        while (riff.find_chunk(id, &c)) {
            const std::size_t n = riff.read(c, buffer, sizeof buffer);
            if (n > sizeof buffer || c.data_offset > riff.file_length() + 8) std::abort();
            riff.ascend(c);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choice = data[size - 1];
    static const bool made = std::filesystem::create_directories(fuzz::scratch_dir()) || true;
    (void)made;
    const std::string path = fuzz::scratch_dir() + "/in.wav";
    if (!fuzz::write_bytes(path, data, size - 1)) return 0;
    fuzz::fresh_engine();
    walk_chunks(path);

    WavInput in;
    if (wav_check_input(path, &in)) return 0;
    if (in.data_offset < 0 || in.data_size < 0 || in.data_offset + in.data_size > static_cast<std::int64_t>(size - 1))
        std::abort();
    settings.SRC_Precision = choice & 1;
    set_normalization((choice >> 1) & 1);
    settings.Norm_Ratio = 1 + (choice >> 2) % 100;
    set_wav_post_file(path, fuzz::scratch_dir() + "/out");
    const WavFileResult r = process_wav_file(static_cast<int>(choice % 121) - 60);
    if (!r.output.empty()) {
        std::FILE* f = std::fopen(r.output.c_str(), "rb");
        std::uint8_t head[44] = {};
        const std::size_t got = f ? std::fread(head, 1, 44, f) : 0;
        std::fseek(f, 0, SEEK_END);
        const long length = std::ftell(f);
        std::fclose(f);
        if (got != 44 || le32(head + 40) != static_cast<std::uint32_t>(length - 44) ||
            le32(head + 4) != static_cast<std::uint32_t>(length - 8) || r.data_size != length - 44)
            std::abort();
        std::remove(r.output.c_str());
    }
    return 0;
}

// Helpers of the AC-3 tests: streams as bytes, frames of a stream, our
// decode in packet-sized pieces, ffmpeg's multichannel decode, SNR.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/ac3.h"
#include "support/engine_test.h"

namespace ac3_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes load(const std::string& path) {
    const std::string s = test::read_file(path);
    return Bytes(s.begin(), s.end());
}
inline Bytes fixture(const std::string& name) { return load(test::fixture("audio/" + name)); }

// Byte offsets of the frames of a well-formed stream (sync words in a row).
inline std::vector<std::size_t> frame_offsets(const Bytes& s) {
    std::vector<std::size_t> at;
    std::size_t p = 0;
    while (p + 5 <= s.size() && s[p] == 0x0B && s[p + 1] == 0x77) {
        const int words = ac3_frame_words(s[p + 4] >> 6, s[p + 4] & 0x3F);
        if (words == 0) break;
        at.push_back(p);
        p += static_cast<std::size_t>(words) * 2;
    }
    return at;
}

// Makes a frame's CRC word right again after an edit of its body, so that
// the decoder parses what the test wrote.
inline void fix_crc(Bytes& s, std::size_t frame_at) {
    const int words = ac3_frame_words(s[frame_at + 4] >> 6, s[frame_at + 4] & 0x3F);
    const int body = words * 2 - 2;  // after the sync word, with the CRC word
    const std::uint16_t crc = ac3_crc(s.data() + frame_at + 2, body - 2);
    s[frame_at + words * 2 - 2] = static_cast<std::uint8_t>(crc >> 8);
    s[frame_at + words * 2 - 1] = static_cast<std::uint8_t>(crc & 0xFF);
}

// Our decode from reset, handed over in pieces of `piece` bytes as packets
// would be. Returns interleaved stereo samples.
inline std::vector<std::int16_t> decode(const Bytes& s, std::size_t piece = 2048) {
    ac3_reset();
    std::vector<std::int16_t> pcm;
    for (std::size_t i = 0; i < s.size(); i += piece) {
        const int n = static_cast<int>(std::min(piece, s.size() - i));
        const int count = ac3_decode(s.data() + i, n, 0);
        if (count <= 0) continue;
        const std::size_t at = pcm.size();
        pcm.resize(at + static_cast<std::size_t>(count) / 2);
        std::memcpy(pcm.data() + at, ac3_pcm_buffer, static_cast<std::size_t>(count));
    }
    return pcm;
}

// ffmpeg's decode of every channel, without dynamic range control, as
// interleaved doubles in ffmpeg's channel order.
inline std::vector<double> ffmpeg_decode(const std::string& path) {
    const std::string out = test::temp_dir() + "/ref.f64";
    const test::CommandResult r =
        test::run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -drc_scale 0 -i '" + path +
                          "' -f f64le -c:a pcm_f64le '" + out + "' && echo ok");
    EXPECT_EQ(r.out, "ok\n") << "ffmpeg could not decode " << path;
    const std::string raw = test::read_file(out);
    std::vector<double> v(raw.size() / sizeof(double));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(double));
    return v;
}

struct Snr {
    double signal = 0, noise = 0;
    void add(double reference, double ours) {
        signal += reference * reference;
        noise += (ours - reference) * (ours - reference);
    }
    double db() const { return noise == 0 ? 200.0 : 10.0 * std::log10(signal / noise); }
};

inline double clip16(double v) { return v < -32768.0 ? -32768.0 : (v > 32767.0 ? 32767.0 : v); }

}  // namespace ac3_test

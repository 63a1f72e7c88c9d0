// Shared ground of the WAV tests: WAV files built field by field (any format,
// extra chunks, damaged sizes), their data read back, and the peers' verdict
// on a file we wrote.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/engine_test.h"

namespace test {

inline std::string le16s(std::uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
inline std::string le32s(std::uint32_t v) { return le16s(v & 0xFFFF) + le16s(v >> 16); }
inline std::uint32_t le32_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
        static_cast<std::uint8_t>(s[at + 2]) << 16 |
        static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

inline std::string chunk(const std::string& id, const std::string& body, std::uint32_t claimed = UINT32_MAX) {
    std::string c = id + le32s(claimed == UINT32_MAX ? static_cast<std::uint32_t>(body.size()) : claimed) + body;
    if (claimed == UINT32_MAX && body.size() % 2) c += '\0';
    return c;
}
inline std::string fmt_body(std::uint32_t rate, int channels = 2, int bits = 16, int tag = 1) {
    const int align = channels * bits / 8;
    return le16s(tag) + le16s(channels) + le32s(rate) + le32s(rate * align) + le16s(align) + le16s(bits);
}
// "RIFF" size "WAVE" and the chunks; the RIFF size from the chunks unless given.
inline std::string riff(const std::string& chunks, std::uint32_t claimed = UINT32_MAX) {
    return "RIFF" + le32s(claimed == UINT32_MAX ? static_cast<std::uint32_t>(4 + chunks.size()) : claimed) + "WAVE" +
        chunks;
}
inline std::string pcm_bytes(const std::vector<std::int16_t>& s) {
    std::string b;
    for (std::int16_t v : s) b += le16s(static_cast<std::uint16_t>(v));
    return b;
}
// A 16-bit stereo WAV of these interleaved samples.
inline std::string wav_of(const std::vector<std::int16_t>& s, std::uint32_t rate = 48000) {
    return riff(chunk("fmt ", fmt_body(rate)) + chunk("data", pcm_bytes(s)));
}
// frames of a stereo tone (left and right at two frequencies) at amplitude a.
inline std::vector<std::int16_t> tone(std::size_t frames, double a, std::uint32_t rate = 48000) {
    std::vector<std::int16_t> s(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<std::int16_t>(std::lround(a * std::sin(2 * M_PI * 441.0 * i / rate)));
        s[2 * i + 1] = static_cast<std::int16_t>(std::lround(a * std::sin(2 * M_PI * 1003.0 * i / rate)));
    }
    return s;
}

// The data bytes of a canonical 44-byte-header WAV.
inline std::string data_of(const std::string& file) { return file.size() > 44 ? file.substr(44) : ""; }

// A WAV we wrote: both sizes match its length, and sox and ffprobe read it
// without a word of warning (ffprobe's one remark on an empty data chunk
// aside).
inline void expect_sound_wav(const std::string& path) {
    SCOPED_TRACE(path);
    const std::string f = read_file(path);
    ASSERT_GE(f.size(), 44u);
    EXPECT_EQ(le32_at(f, 4), f.size() - 8);
    EXPECT_EQ(le32_at(f, 40), f.size() - 44);
    require_tool("sox");
    require_tool("ffprobe");
    EXPECT_EQ(run_command("sox -V2 '" + path + "' -n 2>&1").out, "");
    std::string said = run_command("ffprobe -v warning '" + path + "' 2>&1").out;
    // ffprobe's S/PDIF probe says this of every WAV without data, sound or not.
    if (f.size() == 44 && said.find("Cannot check for SPDIF") != std::string::npos) said.clear();
    EXPECT_EQ(said, "");
}

// The peak sox measures (`stat`: the larger magnitude of its maximum and
// minimum amplitude), in 16-bit units.
inline double sox_peak(const std::string& path) {
    require_tool("sox");
    const std::string out = run_command("sox '" + path + "' -n stat 2>&1").out;
    auto value = [&](const char* label) {
        const std::size_t at = out.find(label);
        return at == std::string::npos ? NAN : std::stod(out.substr(out.find(':', at) + 1));
    };
    return std::max(std::abs(value("Maximum amplitude")), std::abs(value("Minimum amplitude"))) * 32768;
}

}  // namespace test

/*
 * Turns a YUV4MPEG2 file into one string per frame and scores those frames by luma PSNR against
 * what ffmpeg decodes. The comparison parses our output first, because its header gives both the
 * pixel format ffmpeg must write and the frame size by which the headerless raw reference is cut.
 * Pictures are then paired by index, so one dropped picture shifts all later pairs.
 */
#include "support/y4m.h"

#include <cmath>
#include <sstream>

#include "support/engine_test.h"

namespace test {

// Odd sizes round the halved chroma up: 5x5 in 420 has 3x3 chroma planes, so 25 + 2 * 9 = 43
// bytes. Names such as 420jpeg count as 420 by their prefix.
std::size_t Y4m::frame_size() const {
    const std::size_t cw = chroma == "444" ? width : (width + 1) / 2;
    const std::size_t ch = chroma.rfind("420", 0) == 0 ? (height + 1) / 2 : height;
    return luma_size() + 2 * cw * ch;
}

bool parse_y4m(const std::string& bytes, Y4m* out) {
    const auto nl = bytes.find('\n');
    if (nl == std::string::npos || bytes.compare(0, 10, "YUV4MPEG2 ") != 0) return false;
    std::istringstream header(bytes.substr(10, nl - 10));
    std::string tok;
    while (header >> tok) {
        if (tok[0] == 'W') out->width = std::stoi(tok.substr(1));
        if (tok[0] == 'H') out->height = std::stoi(tok.substr(1));
        if (tok[0] == 'C') out->chroma = tok.substr(1);
        if (tok[0] == 'I') out->interlace = tok.substr(1);
    }
    const std::size_t fs = out->frame_size();
    std::size_t p = nl + 1;
    while (p < bytes.size()) {
        const auto e = bytes.find('\n', p);
        if (e == std::string::npos || bytes.compare(p, 5, "FRAME") != 0) return false;
        p = e + 1;
        // A cut-off last frame fails the parse, but the frames before it are already in out.
        if (p + fs > bytes.size()) return false;
        out->frames.push_back(bytes.substr(p, fs));
        p += fs;
    }
    return true;
}

// A rest shorter than a frame is dropped. frame_size must not be 0, or p would never advance.
std::vector<std::string> split_frames(const std::string& raw, std::size_t frame_size) {
    std::vector<std::string> frames;
    for (std::size_t p = 0; p + frame_size <= raw.size(); p += frame_size) frames.push_back(raw.substr(p, frame_size));
    return frames;
}

double luma_psnr(const std::string& a, const std::string& b, std::size_t luma_size) {
    double se = 0;
    for (std::size_t i = 0; i < luma_size; ++i) {
        const int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
        se += d * d;
    }
    // Equal planes would divide by zero, so 99 stands for infinity; a difference of 1 in every
    // sample gives about 48.1.
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(luma_size) / se);
}

PsnrSummary compare_with_ffmpeg(const std::string& input, const std::string& options,
                                const std::string& reference_input) {
    PsnrSummary s;
    const std::string dir = temp_dir();
    const std::string ours = dir + "/ours.y4m", ref = dir + "/ref.yuv";
    run_command(binary("kestrel") + " decode '" + input + "' " + options + " -o '" + ours + "' 2>&1");
    Y4m y;
    // Without a readable file the summary stays all zeros.
    if (!parse_y4m(read_file(ours), &y)) return s;
    const std::string pix = y.chroma == "422" ? "yuv422p" : (y.chroma == "444" ? "yuv444p" : "yuv420p");
    run_command("ffmpeg -v error -i '" + (reference_input.empty() ? input : reference_input) +
                "' -map 0:v:0 -fps_mode passthrough -pix_fmt " + pix + " -f rawvideo -y '" + ref + "' 2>&1");
    const auto reference = split_frames(read_file(ref), y.frame_size());
    s.frames_ours = y.frames.size();
    s.frames_reference = reference.size();
    double sum = 0, mn = 1e9;
    const std::size_t n = std::min(y.frames.size(), reference.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double p = luma_psnr(y.frames[i], reference[i], y.luma_size());
        sum += p;
        mn = std::min(mn, p);
    }
    s.min_psnr = n ? mn : 0;
    s.mean_psnr = n ? sum / static_cast<double>(n) : 0;
    return s;
}

}  // namespace test

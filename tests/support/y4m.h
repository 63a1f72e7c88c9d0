// Reads YUV4MPEG2 files and compares decoded pictures by luma PSNR.
#pragma once

#include <string>
#include <vector>

namespace test {

struct Y4m {
    int width = 0, height = 0;
    std::string chroma = "420";
    std::string interlace;
    std::vector<std::string> frames;  // whole frames: Y, then Cb, then Cr
    std::size_t luma_size() const { return static_cast<std::size_t>(width) * height; }
    std::size_t frame_size() const;
};

bool parse_y4m(const std::string& bytes, Y4m* out);
// Splits raw planar frames of the same geometry.
std::vector<std::string> split_frames(const std::string& raw, std::size_t frame_size);
double luma_psnr(const std::string& a, const std::string& b, std::size_t luma_size);

struct PsnrSummary {
    std::size_t frames_ours = 0, frames_reference = 0;
    double min_psnr = 0, mean_psnr = 0;
};
// Decodes `input` with our decoder (extra options) and with ffmpeg, and
// compares them picture by picture.
// reference_input, when given, is what ffmpeg decodes instead.
PsnrSummary compare_with_ffmpeg(const std::string& input, const std::string& options,
                                const std::string& reference_input = "");

}  // namespace test

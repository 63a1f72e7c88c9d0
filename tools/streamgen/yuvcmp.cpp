// streamgen_yuvcmp: compares planar YUV frames (as ffmpeg writes them with
// -f rawvideo) with the PGM frames mpeg2dec writes (-o pgm: luma of the
// coded size, then each chroma row as U then V side by side). Prints one
// line of figures; exits 1 when the frame counts differ or a sample differs
// by more than the allowed limit.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool read_pgm(const std::string& path, int& w, int& h, std::vector<unsigned char>& data) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    int maxv = 0;
    if (std::fscanf(f, "P5 %d %d %d", &w, &h, &maxv) != 3 || maxv != 255) {
        std::fclose(f);
        return false;
    }
    std::fgetc(f);
    data.resize(static_cast<size_t>(w) * h);
    const bool ok = std::fread(data.data(), 1, data.size(), f) == data.size();
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: streamgen_yuvcmp W H 420|422 RAW.yuv PGMDIR MAXDIFF\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    const bool c422 = std::string(argv[3]) == "422";
    const int cw = w / 2, ch = c422 ? h : h / 2;
    const int limit = std::atoi(argv[6]);
    FILE* raw = std::fopen(argv[4], "rb");
    if (!raw) {
        std::fprintf(stderr, "streamgen_yuvcmp: %s: cannot open\n", argv[4]);
        return 2;
    }
    const size_t frame_size = static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch;
    std::vector<unsigned char> a(frame_size), b;
    int frames = 0, maxdiff = 0, worst_frame = -1;
    long diff_samples = 0;
    double min_psnr = 99.0;
    bool count_mismatch = false;
    for (;; ++frames) {
        const bool have_raw = std::fread(a.data(), 1, frame_size, raw) == frame_size;
        int pw = 0, ph = 0;
        const bool have_pgm = read_pgm(std::string(argv[5]) + "/" + std::to_string(frames) + ".pgm", pw, ph, b);
        if (!have_raw || !have_pgm) {
            count_mismatch = have_raw != have_pgm;
            break;
        }
        // PGM: luma rows of the coded width, then chroma rows U|V.
        const int coded_h = c422 ? ph / 2 : ph * 2 / 3;
        if (pw < w || coded_h < h) {
            std::fprintf(stderr, "streamgen_yuvcmp: frame %d: pgm %dx%d too small\n", frames, pw, ph);
            return 1;
        }
        double sse = 0;
        int frame_max = 0;
        auto cmp = [&](unsigned char x, unsigned char y) {
            const int d = std::abs(int(x) - int(y));
            if (d) ++diff_samples;
            frame_max = std::max(frame_max, d);
            sse += double(d) * d;
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) cmp(a[size_t(y) * w + x], b[size_t(y) * pw + x]);
        const size_t ua = size_t(w) * h, va = ua + size_t(cw) * ch;
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                const size_t row = size_t(coded_h + y) * pw;
                cmp(a[ua + size_t(y) * cw + x], b[row + x]);
                cmp(a[va + size_t(y) * cw + x], b[row + pw / 2 + x]);
            }
        const double mse = sse / double(frame_size);
        const double psnr = mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
        if (psnr < min_psnr) min_psnr = psnr;
        if (frame_max > maxdiff) {
            maxdiff = frame_max;
            worst_frame = frames;
        }
    }
    std::fclose(raw);
    std::printf("frames %d maxdiff %d (frame %d) differing_samples %ld min_psnr %.1f%s\n", frames, maxdiff, worst_frame,
                diff_samples, min_psnr, count_mismatch ? " FRAME-COUNT-MISMATCH" : "");
    return (count_mismatch || maxdiff > limit) ? 1 : 0;
}

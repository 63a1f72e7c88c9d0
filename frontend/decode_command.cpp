#include "frontend/decode_command.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "frontend/settings.h"
#include "idct/idct.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "platform/window.h"
#include "video/headers.h"
#include "video/picture.h"

namespace {

const char* const USAGE =
    "Usage: kestrel decode INPUT... [-o FILE|-] [--auto] [--idct N] [--threads N] [--from SECTOR] [--to SECTOR]\n"
    "\n"
    "Decodes the inputs as one stream and writes every frame in display order as\n"
    "YUV4MPEG2, cropped to the picture's visible size.\n"
    "\n"
    "  -o FILE        output file, '-' for standard output (the default)\n"
    "  --auto         open the first input and the files numbered on from it\n"
    "  --idct N       inverse DCT: 1 MMX, 2 SSE MMX, 3 floating point, 4 IEEE-1180\n"
    "                 reference, 5 SSE2 MMX (default: the best the processor has)\n"
    "  --threads N    threads to decode a picture's slices on, 1 to 8 (default: one\n"
    "                 for each core the process may use, up to 8)\n"
    "  --from SECTOR  start at this sector of the set (2048-byte units)\n"
    "  --to SECTOR    end at this sector\n";

std::FILE* out = nullptr;
bool header_written = false;
bool write_failed = false;
std::vector<std::uint8_t> row;

void write_y4m_header() {
    const int w = video.horizontal_size, h = video.vertical_size;
    // The frame rate as a ratio: the NTSC rates over 1001, the others whole
    // or in thousandths.
    int num = 0, den = 1;
    const double r = video.frame_rate;
    if (r > 0) {
        const double ntsc = r * 1001.0 / 1000.0;
        if (std::abs(ntsc - std::round(ntsc)) < 0.001 && std::abs(r - std::round(r)) > 0.001) {
            num = static_cast<int>(std::round(ntsc)) * 1000;
            den = 1001;
        } else if (std::abs(r - std::round(r)) < 0.001) {
            num = static_cast<int>(std::round(r));
        } else {
            num = static_cast<int>(std::round(r * 1000));
            den = 1000;
        }
    }
    const char* interlace = video.progressive_sequence ? "p" : (video.top_field_first ? "t" : "b");
    const char* colour = video.chroma_format == 2 ? "422" : (video.chroma_format == 3 ? "444" : "420mpeg2");
    std::fprintf(out, "YUV4MPEG2 W%d H%d F%d:%d I%s A0:0 C%s\n", w, h, num, den, interlace, colour);
    header_written = true;
}

void write_plane(const std::uint8_t* plane, int stride, int w, int h) {
    if (w == stride) {
        // The visible picture spans the whole plane: one write.
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        if (std::fwrite(plane, 1, n, out) != n) write_failed = true;
        return;
    }
    for (int y = 0; y < h; ++y)
        if (std::fwrite(plane + static_cast<std::size_t>(y) * stride, 1, static_cast<std::size_t>(w), out) !=
            static_cast<std::size_t>(w))
            write_failed = true;
}

void sink(const FrameStore& planes, const PictureRecord&, int) {
    if (write_failed) return;
    if (!header_written) write_y4m_header();
    std::fputs("FRAME\n", out);
    const int w = video.horizontal_size, h = video.vertical_size;
    const int cw = video.chroma_format == 3 ? w : (w + 1) / 2;
    const int ch = video.chroma_format == 1 ? (h + 1) / 2 : h;
    write_plane(planes.y, stores.coded_width, w, h);
    write_plane(planes.cb, stores.chroma_width, cw, ch);
    write_plane(planes.cr, stores.chroma_width, cw, ch);
}

bool parse_int(const char* s, long long* v) {
    char* end = nullptr;
    *v = std::strtoll(s, &end, 10);
    return end && *end == '\0' && end != s;
}

}  // namespace

int decode_command(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string output_path = "-";
    int auto_increment = 0;
    long long idct_choice = 0, threads = 0, from = 0, to = -1;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrel: decode: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "-o") {
            output_path = value("-o");
        } else if (a == "--auto") {
            auto_increment = 1;
        } else if (a == "--idct") {
            if (!parse_int(value("--idct"), &idct_choice) || idct_choice < 1 || idct_choice > 5) {
                std::fprintf(stderr, "kestrel: decode: --idct takes 1 to 5\n");
                return 2;
            }
        } else if (a == "--threads") {
            if (!parse_int(value("--threads"), &threads) || threads < 1 || threads > 8) {
                std::fprintf(stderr, "kestrel: decode: --threads takes 1 to 8\n");
                return 2;
            }
        } else if (a == "--from") {
            if (!parse_int(value("--from"), &from) || from < 0) {
                std::fprintf(stderr, "kestrel: decode: --from takes a sector number\n");
                return 2;
            }
        } else if (a == "--to") {
            if (!parse_int(value("--to"), &to) || to < 0) {
                std::fprintf(stderr, "kestrel: decode: --to takes a sector number\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: decode: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (auto_increment && inputs.size() > 1) {
        std::fprintf(stderr, "kestrel: decode: --auto takes one input\n");
        return 2;
    }

    create_host_window();
    init_host_window(0);
    if (threads) reconstruction.threads = static_cast<int>(threads);
    if (idct_choice) {
        settings.iDCT_Algorithm = static_cast<int>(idct_choice);
        select_idct(settings.iDCT_Algorithm, engine_setup.cpu);
    }

    // The first input opens the set; further inputs join it before the first run.
    open_input_files(inputs[0].c_str(), auto_increment);
    if (file_set.count == 0) {
        std::fprintf(stderr, "kestrel: %s: cannot open\n", inputs[0].c_str());
        return 1;
    }
    wait_for_worker();
    if (inputs.size() > 1) {
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            if (file_set.count >= MAX_INPUT_FILES) break;
            if (!add_input_file(inputs[i])) {
                std::fprintf(stderr, "kestrel: %s: cannot open\n", inputs[i].c_str());
                return 1;
            }
        }
        measure_file_set();
        prepare_first_run();
    }
    if (!stores.exist) {
        std::fprintf(stderr, "kestrel: %s: no MPEG-2 video found\n", inputs[0].c_str());
        return 1;
    }

    out = output_path == "-" ? stdout : std::fopen(output_path.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "kestrel: %s: %s\n", output_path.c_str(), std::strerror(errno));
        return 1;
    }
    const std::int64_t total_sectors = file_set.total_size / SECTOR_SIZE;
    const MappedPosition start = map_position(from * SECTOR_SIZE);
    // The end lies beyond the last sector unless --to says otherwise, so the
    // run ends at the end of the input and hands over every picture.
    const std::int64_t end_sector = to >= 0 ? to : total_sectors + 2;
    const MappedPosition end = map_position(end_sector * SECTOR_SIZE);
    frame_sink = sink;
    // Nothing is shown or stored as BMP: frame output only hands the frames on.
    set_display_flag(0);
    set_output_colour_space(OUTPUT_YUY2);
    start_range_run(FileSector{start.file, start.offset / SECTOR_SIZE},
                    FileSector{end.file, end.offset / SECTOR_SIZE + (to >= 0 ? 0 : 2)});
    wait_for_worker();
    frame_sink = nullptr;
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (write_failed || !closed) {
        std::fprintf(stderr, "kestrel: %s: write failed\n", output_path.c_str());
        return 1;
    }
    return 0;
}

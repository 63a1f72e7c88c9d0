/*
 * Runs the decode command: it parses the options, opens a set of inputs or a project, and writes
 * the decoded pictures as a YUV4MPEG2 stream. Both ways in meet in decode_range, which opens the
 * output, installs sink as frame_sink, starts the run and waits for it to end. During the run sink
 * gets the frames one at a time and writes them, with the stream header ahead of the first. The
 * two sides share decode_output, which holds the file, the frame count, the first write error and
 * the progress, so one run at a time can use it. The exit status is 0 for success, 1 for a failed
 * run and 2 for wrong usage.
 */
#include "frontend/decode_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/open_set.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "frontend/cli.h"
#include "frontend/host_window.h"
#include "frontend/settings.h"
#include "idct/idct.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "platform/window.h"
#include "video/headers.h"
#include "video/picture.h"

DecodeOutput decode_output;

// Assigns a fresh value, so that no count, header mark or error of an earlier run survives. It has
// to come before the output is opened, because the open file is kept in the same structure.
void reset_decode_output() { decode_output = DecodeOutput{}; }

// The sample aspect ratio the display aspect ratio implies for the picture
// size, as n:d in lowest terms; 0:0 (unknown) where the code names none.
void sample_aspect_ratio(int aspect_ratio_information, int w, int h, long long* n, long long* d) {
    // A numerator of 0 stands for a code without a known ratio and is tested after the switch.
    long long dar_n = 0, dar_d = 0;
    switch (aspect_ratio_information) {
        case 1:
            *n = 1;
            *d = 1;
            return;  // square samples, whatever the size
        case 2:
            dar_n = 4;
            dar_d = 3;
            break;
        case 3:
            dar_n = 16;
            dar_d = 9;
            break;
        case 4:
            dar_n = 221;
            dar_d = 100;
            break;
        default: break;
    }
    // Testing the size here as well keeps a zero width out of the denominator.
    if (dar_n == 0 || w <= 0 || h <= 0) {
        *n = 0;
        *d = 0;
        return;
    }
    // Sample ratio = display ratio * height / width. For code 2 at 720x576 this is 4*576 : 3*720 =
    // 2304:2160, and dividing by the gcd of 144 gives 16:15.
    const long long num = dar_n * h, den = dar_d * w;
    const long long g = std::gcd(num, den);
    *n = num / g;
    *d = den / g;
}

// Turns a rate held as a double into an exact fraction. 29.97 becomes 30000:1001, 25 becomes 25:1
// and 12.5 becomes 12500:1000. A rate of zero or below gives 0:1.
void y4m_frame_rate(double r, int* num, int* den) {
    // The NTSC rates over 1001, the others whole or in thousandths.
    *num = 0;
    *den = 1;
    if (r <= 0) return;
    // A rate over 1001 lands on a whole number when scaled by 1.001: 23.976 gives 23.99998, hence
    // 24000:1001. The second half of the test leaves rates that are already whole to the next
    // branch.
    const double ntsc = r * 1001.0 / 1000.0;
    if (std::abs(ntsc - std::round(ntsc)) < 0.001 && std::abs(r - std::round(r)) > 0.001) {
        *num = static_cast<int>(std::round(ntsc)) * 1000;
        *den = 1001;
    } else if (std::abs(r - std::round(r)) < 0.001) {
        *num = static_cast<int>(std::round(r));
    } else {
        *num = static_cast<int>(std::round(r * 1000));
        *den = 1000;
    }
}

namespace {

// The ranges named in this text are repeated in the checks of decode_command, so a change to one
// needs the same change in the other.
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
    "  --threads N    threads to decode a picture's slices on, 1 to 8 (default: from\n"
    "                 the picture's size and the cores the process may use: 3 for\n"
    "                 a DVD picture, up to 8)\n"
    "  --from SECTOR  start at this sector of the set (2048-byte units)\n"
    "  --to SECTOR    end at this sector\n"
    "  --project FILE.ksp  decode a project's range with its files and settings\n"
    "                 (no inputs then)\n"
    "\n"
    "Pictures are not written to a terminal. While standard error is a terminal,\n"
    "a line there shows the progress.\n";

// Called from sink at the first picture. The size, rate and chroma format are read from video at
// that moment and hold for the whole stream, since the header is written once.
void write_y4m_header() {
    const int w = video.horizontal_size, h = video.vertical_size;
    int num = 0, den = 1;
    y4m_frame_rate(video.frame_rate, &num, &den);
    long long sar_n = 0, sar_d = 0;
    sample_aspect_ratio(video.aspect_ratio_information, w, h, &sar_n, &sar_d);
    // The field order counts only for a sequence that is not progressive: t is top field first, b
    // is bottom field first.
    const char* interlace = video.progressive_sequence ? "p" : (video.top_field_first ? "t" : "b");
    const char* colour = video.chroma_format == 2 ? "422" : (video.chroma_format == 3 ? "444" : "420mpeg2");
    std::fprintf(decode_output.output.file, "YUV4MPEG2 W%d H%d F%d:%d I%s A%lld:%lld C%s\n", w, h, num, den, interlace,
                 sar_n, sar_d, colour);
    decode_output.header_written = true;
}

// Keeps errno of the first failure only, since later calls may fail for other reasons or change
// errno. The flag set here makes sink ignore further pictures.
void write_failed() {
    CliOutput& out = decode_output.output;
    if (!out.write_failed) out.error_number = errno;
    out.write_failed = true;
    // Nothing more can be written: the run ends after this picture.
    raise_stop_flag();
}

// Writes w by h bytes from a plane whose rows lie stride bytes apart. The stride is the coded
// width, which can exceed the visible one, so the padding at the end of each row is left out.
void write_plane(const std::uint8_t* plane, int stride, int w, int h) {
    std::FILE* out = decode_output.output.file;
    if (w == stride) {
        // The visible picture spans the whole plane: one write.
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        if (std::fwrite(plane, 1, n, out) != n) write_failed();
        return;
    }
    for (int y = 0; y < h; ++y)
        if (std::fwrite(plane + static_cast<std::size_t>(y) * stride, 1, static_cast<std::size_t>(w), out) !=
            static_cast<std::size_t>(w))
            write_failed();
}

// The progress line, at the latest picture's share of the range; whole once
// the run has ended well.
void draw_progress(bool last) {
    // The full bar needs both the last call and a run without a write error; otherwise the line
    // stays at the share last reached.
    DecodeOutput& d = decode_output;
    const double fraction = last && !d.output.write_failed ? 1.0 : d.fraction;
    cli_draw_picture_progress(d.progress, fraction, static_cast<long long>(d.frames), last);
}

// Receives each decoded frame through frame_sink. A frame is the FRAME line followed by the Y, Cb
// and Cr planes, in that order and without padding, as the header's colour tag promises.
void sink(const FrameStore& planes, const PictureRecord& record, int) {
    DecodeOutput& d = decode_output;
    if (d.output.write_failed) return;
    if (!d.header_written) write_y4m_header();
    if (std::fputs("FRAME\n", d.output.file) == EOF) write_failed();
    const int w = video.horizontal_size, h = video.vertical_size;
    // Chroma is halved in width except for 4:4:4, and in height for 4:2:0 alone. Halves round up,
    // so an odd width of 353 still gets 177 chroma samples. The values must agree with the tag
    // chosen in write_y4m_header, or a reader loses its place in the stream.
    const int cw = video.chroma_format == 3 ? w : (w + 1) / 2;
    const int ch = video.chroma_format == 1 ? (h + 1) / 2 : h;
    write_plane(planes.y, stores.coded_width, w, h);
    write_plane(planes.cb, stores.chroma_width, cw, ch);
    write_plane(planes.cr, stores.chroma_width, cw, ch);
    // A picture counts even when writing it failed. That way decode_range reports the write error
    // through cli_finish_output and not a lack of pictures.
    ++d.frames;
    if (d.show_progress) {
        // Where the picture lies in the range; 100% only once the run is over.
        const std::int64_t span = d.range_end - d.range_start;
        const std::int64_t at = position_of(record.file_index, record.sector) - d.range_start;
        d.fraction = span > 0 ? std::clamp(static_cast<double>(at) / static_cast<double>(span), 0.0, 0.99) : 0.0;
        draw_progress(false);
    }
}

// Opens the output and runs the range from `in` to `out` into it.
int decode_range(const std::string& output_path, const std::string& name, FileSector in, FileSector out,
                 std::int64_t range_start, std::int64_t range_end, bool ranged) {
    // The reset comes first, since it would otherwise wipe out the file that cli_open_output
    // stores.
    reset_decode_output();
    DecodeOutput& d = decode_output;
    if (!cli_open_output(output_path, &d.output)) return 1;
    // The callers refuse standard output on a terminal before they load anything. This test on the
    // opened file also catches a path that names a terminal device.
    if (isatty(fileno(d.output.file))) {
        cli_discard_output(&d.output);
        cli_error("decode", CLI_TERMINAL_REFUSED);
        return 2;
    }
    d.range_start = range_start;
    d.range_end = range_end;
    d.show_progress = isatty(STDERR_FILENO) != 0;
    d.progress.started = std::chrono::steady_clock::now();
    // The sink must be in place before the run starts, and it is taken away only after
    // wait_for_worker returns, when no more frames come. The counts and flags in d are read after
    // that point too.
    frame_sink = sink;
    // Nothing is shown or stored as BMP: frame output only hands the frames on.
    set_display_flag(0);
    set_output_colour_space(OUTPUT_YUY2);
    start_range_run(in, out);
    wait_for_worker();
    frame_sink = nullptr;
    if (d.show_progress) draw_progress(true);
    // Without a picture not even the header was written, so the output is discarded. The ranged
    // flag only picks the message: it blames the range, or else names the input.
    if (d.frames == 0) {
        cli_discard_output(&d.output);
        if (ranged) cli_error("decode", "no picture in the range");
        else cli_error(name, "no picture decoded");
        return 1;
    }
    return cli_finish_output(&d.output) ? 0 : 1;
}

// Compares the output with each file of the open set, including those added by --auto or by a
// project. It therefore runs after the set is filled, and before decode_range opens the output for
// writing.
bool output_is_an_input(const std::string& output_path) {
    for (int i = 0; i < file_set.count; ++i) {
        if (cli_same_file(output_path, file_set.names[i])) {
            cli_error(output_path, "is also an input");
            return true;
        }
    }
    return false;
}

// The project's set, settings and range, loaded as Load Project loads them.
int decode_project(const std::string& path, const std::string& output_path, long long idct_choice, long long threads) {
    // decode_command branches off to here ahead of its own terminal test, so the test is repeated.
    if (output_path == "-" && isatty(STDOUT_FILENO)) {
        cli_error("decode", CLI_TERMINAL_REFUSED);
        return 2;
    }
    if (!cli_check_input(path, false)) return 1;
    cli_print_message_boxes("decode");
    create_host_window();
    init_host_window(0);
    if (threads) reconstruction.threads = static_cast<int>(threads);
    if (!cli_load_project(path)) return 1;
    // A project can load without yielding any picture stores, and then there is nothing to decode.
    if (!stores.exist) {
        cli_error(path, "no MPEG-2 video found in its files");
        return 1;
    }
    // Assigned after the load, so that the choice on the command line stands over the value the
    // load left.
    if (idct_choice) settings.iDCT_Algorithm = static_cast<int>(idct_choice);
    if (output_is_an_input(output_path)) return 1;
    return decode_range(output_path, path, run.mark_in, run.mark_out, position_of(run.mark_in.file, run.mark_in.sector),
                        position_of(run.mark_out.file, run.mark_out.sector), true);
}

}  // namespace

// Checks all options before any engine state is set up, then opens the inputs and turns the sector
// numbers into file positions for decode_range. The arguments start at index 0 with the first one
// after the command's name.
int decode_command(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string output_path = "-";
    int auto_increment = 0;
    // Zero for idct_choice and threads means the option was not given, as both start at 1. For to
    // the mark is -1, because 0 is accepted as a sector number.
    long long idct_choice = 0, threads = 0, from = 0, to = -1;
    std::string project_path;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // The index i is passed by address, so that fetching a value also moves the loop past it.
        auto value = [&](const char*) { return cli_option_value("decode", argc, argv, &i); };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "-o") {
            output_path = value("-o");
        } else if (a == "--auto") {
            auto_increment = 1;
        } else if (a == "--project") {
            project_path = value("--project");
        } else if (a == "--idct") {
            if (!cli_parse_int(value("--idct"), &idct_choice) || idct_choice < 1 || idct_choice > 5) {
                std::fprintf(stderr, "kestrel: decode: --idct takes 1 to 5\n");
                return 2;
            }
        } else if (a == "--threads") {
            if (!cli_parse_int(value("--threads"), &threads) || threads < 1 || threads > 8) {
                std::fprintf(stderr, "kestrel: decode: --threads takes 1 to 8\n");
                return 2;
            }
        } else if (a == "--from") {
            if (!cli_parse_int(value("--from"), &from) || from < 0) {
                std::fprintf(stderr, "kestrel: decode: --from takes a sector number\n");
                return 2;
            }
        } else if (a == "--to") {
            if (!cli_parse_int(value("--to"), &to) || to < 0) {
                std::fprintf(stderr, "kestrel: decode: --to takes a sector number\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            // A lone "-" is not taken for an option and joins the inputs.
            std::fprintf(stderr, "kestrel: decode: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (!project_path.empty() && (!inputs.empty() || auto_increment || from != 0 || to >= 0)) {
        std::fprintf(stderr, "kestrel: decode: --project takes no inputs, --auto, --from or --to\n");
        return 2;
    }
    if (!project_path.empty()) return decode_project(project_path, output_path, idct_choice, threads);
    if (inputs.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (auto_increment && inputs.size() > 1) {
        std::fprintf(stderr, "kestrel: decode: --auto takes one input\n");
        return 2;
    }
    // The end has to lie after the start: --from 10 --to 10 is refused, while --from 10 --to 11
    // passes.
    if (to >= 0 && from >= to) {
        cli_error("decode", "--from " + std::to_string(from) + " lies at or after --to " + std::to_string(to));
        return 2;
    }
    if (output_path == "-" && isatty(STDOUT_FILENO)) {
        cli_error("decode", CLI_TERMINAL_REFUSED);
        return 2;
    }
    for (const std::string& input : inputs)
        if (!cli_check_input(input, true)) return 1;

    create_host_window();
    init_host_window(0);
    if (threads) reconstruction.threads = static_cast<int>(threads);
    if (idct_choice) {
        settings.iDCT_Algorithm = static_cast<int>(idct_choice);
        select_idct(settings.iDCT_Algorithm, engine_setup.cpu);
    }

    // The first input opens the set; further inputs join it before the first run.
    if (!cli_open_inputs(inputs, auto_increment)) return 1;

    if (output_is_an_input(output_path)) return 1;
    // Two counts, one rounded down and one rounded up. With 2048-byte sectors, a set of 5000 bytes
    // has 2 whole sectors and 3 with data, so --from 2 is accepted and --from 3 is refused.
    const std::int64_t total_sectors = file_set.total_size / SECTOR_SIZE;
    // Sectors holding at least a byte of the set, the last perhaps in part.
    const std::int64_t sectors_with_data = (file_set.total_size + SECTOR_SIZE - 1) / SECTOR_SIZE;
    if (from >= sectors_with_data) {
        cli_error("decode",
                  "--from " + std::to_string(from) + " lies beyond the end of the input (sectors 0 to " +
                      std::to_string(sectors_with_data - 1) + ")");
        return 1;
    }
    // Any end beyond the set ends the run at the end of the input alike.
    if (to > total_sectors + 2) to = total_sectors + 2;
    // The checks above bound from and to by the size of the set, so multiplying them by the sector
    // size cannot overflow, however large the numbers typed.
    const MappedPosition start = map_position(from * SECTOR_SIZE);
    // The end lies beyond the last sector unless --to says otherwise, so the
    // run ends at the end of the input and hands over every picture.
    const std::int64_t end_sector = to >= 0 ? to : total_sectors + 2;
    const MappedPosition end = map_position(end_sector * SECTOR_SIZE);
    // The last sector of the run may lie past the data, but the progress range is cut at the set's
    // size. For 5000 bytes without --to, end_sector is 4, or 8192 bytes, and the progress is
    // measured against 5000.
    return decode_range(output_path, inputs[0], FileSector{start.file, start.offset / SECTOR_SIZE},
                        FileSector{end.file, end.offset / SECTOR_SIZE + (to >= 0 ? 0 : 2)}, from * SECTOR_SIZE,
                        std::min(end_sector * SECTOR_SIZE, file_set.total_size), from > 0 || to >= 0);
}

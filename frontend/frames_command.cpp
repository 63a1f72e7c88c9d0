#include "frontend/frames_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "engine/settings.h"
#include "engine/worker.h"
#include "frontend/decode_command.h"
#include "frontend/host_window.h"
#include "frontend/png_writer.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/frame_output.h"
#include "video/frame_stores.h"
#include "video/headers.h"
#include "video/picture.h"

FramesOutput frames_output;

void reset_frames_output() { frames_output = FramesOutput{}; }

namespace {

const char* const FRAMES_USAGE =
    "Usage: kestrel frames PROJECT.ksp [-o FILE|-] [--from N] [--to M]\n"
    "\n"
    "Writes the project's range as it plays: the pictures frame output makes of\n"
    "it, after the project's field operation (Forced FILM keeps four pictures of\n"
    "every five, at 4/5 of the stream's rate; Swap Field Order; none), its\n"
    "luminance filter and its clipping, as YUV4MPEG2 4:2:2 (C422). The tag says\n"
    "Ip for progressive and Forced FILM output, It or Ib for interlaced output by\n"
    "its field order. Pictures have the coded size (whole macroblocks) unless the\n"
    "project clips them.\n"
    "\n"
    "  -o FILE   output file, '-' for standard output (the default)\n"
    "  --from N  start at playback picture N (counted from 0)\n"
    "  --to M    end with playback picture M (inclusive)\n"
    "\n"
    "Playback pictures are the pictures as they play, after repeated fields and\n"
    "the field operation, counted from 0 at the range's start. Pictures are not\n"
    "written to a terminal. While standard error is a terminal, a line there\n"
    "shows the progress. Example:\n"
    "  kestrel frames movie.ksp | ffmpeg -i - -c:v libx264 out.mkv\n";

const char* const FRAME_USAGE =
    "Usage: kestrel frame PROJECT.ksp N -o OUT.bmp|OUT.png|OUT.y4m|-\n"
    "\n"
    "Writes playback picture N (counted from 0, as kestrel frames counts) of the\n"
    "project's range alone, reached through the project's GOP lines: the run\n"
    "starts at the GOP that holds it (one earlier where its pictures need the\n"
    "GOP before) and frame output picks up there as a run from the range's start\n"
    "has it, so the picture is exactly picture N of kestrel frames.\n"
    "\n"
    "  -o OUT.bmp  a 24-bit BMP file, converted as the RGB output does\n"
    "  -o OUT.png  an 8-bit RGB PNG file of the BMP's pixels\n"
    "  -o OUT.y4m  the one picture as YUV4MPEG2, with kestrel frames' header\n"
    "  -o -        the same on standard output (not to a terminal)\n";

void draw_progress(bool last) {
    FramesOutput& f = frames_output;
    const double span = static_cast<double>(f.to - f.from + 1);
    const double fraction = std::clamp(static_cast<double>(f.written) / span, 0.0, 1.0);
    cli_draw_picture_progress(f.progress, fraction, static_cast<long long>(f.written), last);
}

void write_failed() {
    CliOutput& out = frames_output.output;
    if (!out.write_failed) out.error_number = errno;
    out.write_failed = true;
    raise_stop_flag();
}

void files_differ(const std::string& why) {
    if (frames_output.mismatch.empty()) frames_output.mismatch = why;
    raise_stop_flag();
}

// Every decoded picture, before frame output works on it: the files must
// play as the GOP lines say, or the playback numbers would not hold.
void take_picture(const OutputPicture& picture);
BmpResult write_png_file(const BmpTarget& target, const std::uint8_t* bgr, int width, int height);

void check_picture(const FrameStore&, const PictureRecord& record, int) {
    FramesOutput& f = frames_output;
    const PlaybackIndex& index = *f.index;
    const std::int64_t d = f.start_picture + f.decoded++;
    if (!f.mismatch.empty()) return;
    if (f.decoded == 1) {
        // The run's I picture lies in its GOP (a field pair's record is its
        // second field's, further on): not before it, not past the next.
        const FileSector at{record.file_index, record.sector};
        if (at < FileSector{f.start_gop.file, f.start_gop.sector} ||
            FileSector{f.next_gop.file, f.next_gop.sector} < at) {
            files_differ("the run began at an I picture the GOP lines do not name there");
            return;
        }
        // The frame the run starts from: a field pair whose second field is
        // a P field may predict it from the GOP before.
        const PictureRecord& start_frame = record.type == B_PICTURE ? records.latest_reference : record;
        if (f.check_matrices && (video.sequence_headers_at_i == f.sequence_headers || start_frame.type != I_PICTURE)) {
            f.restart = true;
            raise_stop_flag();
            return;
        }
    }
    if (f.restart) return;
    if (d >= index.pictures()) {
        // More pictures than the GOP lines list (an interrupted project):
        // the range plays only what they list.
        raise_stop_flag();
        return;
    }
    const std::size_t i = static_cast<std::size_t>(d);
    // Frame output's count starts again at the run's first picture, after
    // this tap.
    const std::int64_t made = f.start_outputs + (f.decoded == 1 ? 0 : output.playback_count);
    if ((record.field_flags & 3) != index.flags[i] || made != index.outputs_before[i]) {
        files_differ("picture " + std::to_string(d) + " does not play as its GOP line says (field flags " +
                     std::to_string(record.field_flags & 3) + ", not " + std::to_string(index.flags[i]) + "; " +
                     std::to_string(made) + " pictures played before it, not " +
                     std::to_string(index.outputs_before[i]) + ")");
        return;
    }
    // The pictures before the first one wanted are only counted, not made.
    if (!picture_sink && d >= f.first_needed) {
        f.next = made;
        picture_sink = take_picture;
    }
}

void take_picture(const OutputPicture& picture) {
    FramesOutput& f = frames_output;
    const std::int64_t k = f.next++;
    if (k < f.from || k > f.to || f.output.write_failed || !f.mismatch.empty() || f.restart) return;
    const std::size_t width = static_cast<std::size_t>(picture.width);
    const std::size_t luma = width * static_cast<std::size_t>(picture.height);
    if (picture.colour_space == OUTPUT_RGB) {
        // The picture file is written here and now, as the next field is
        // packed over the buffer (into the temporary file, which the end of
        // the run puts in place or removes).
        BmpTarget target;
        target.path = f.output.temp.empty() ? f.output.target : f.output.temp;
        if (f.format == FramesFormat::png) target.writer = write_png_file;
        // At full size (the target's factors are 1) write_bmp only reads the
        // rows, so a field held for the next picture stays as it is.
        if (write_bmp(target, const_cast<std::uint8_t*>(picture.data), picture.width, picture.height) !=
            BmpResult::written) {
            if (!f.output.write_failed) f.output.error_number = errno;
            f.output.write_failed = true;
        }
    } else {
        // The 4:2:2 planes, as YUV4MPEG2 wants them.
        std::FILE* out = f.output.file;
        bool whole = (f.written != 0 || std::fputs(f.header.c_str(), out) != EOF) && std::fputs("FRAME\n", out) != EOF;
        if (static_cast<std::size_t>(picture.stride) == width) {
            whole = whole && std::fwrite(picture.data, 1, luma, out) == luma;
        } else {
            for (int r = 0; whole && r < picture.height; ++r)
                whole =
                    std::fwrite(picture.data + static_cast<std::size_t>(r) * picture.stride, 1, width, out) == width;
        }
        const std::size_t chroma = 2 * (width / 2) * static_cast<std::size_t>(picture.height);
        whole = whole && std::fwrite(picture.chroma, 1, chroma, out) == chroma;
        if (!whole) write_failed();
    }
    ++f.written;
    if (k == f.to) raise_stop_flag();
    if (f.show_progress) draw_progress(false);
}

std::string y4m_header(const PlaybackIndex& index) {
    const int film = settings.Field_Operation == 1;
    int num = 0, den = 1;
    y4m_frame_rate(film ? video.frame_rate * 0.8f : video.frame_rate, &num, &den);
    const int g = std::gcd(num, den);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    long long sar_n = 0, sar_d = 0;
    sample_aspect_ratio(video.aspect_ratio_information, video.horizontal_size, video.vertical_size, &sar_n, &sar_d);
    // The output's field order: the first picture's, swapped by Swap Field Order.
    const bool top_first = index.pictures() > 0 && (index.flags[0] & 2) != 0;
    const char interlace =
        video.progressive_sequence || film ? 'p' : (top_first != (settings.Field_Operation == 2) ? 't' : 'b');
    compute_output_geometry();
    char text[160];
    std::snprintf(text, sizeof text, "YUV4MPEG2 W%d H%d F%d:%d I%c A%lld:%lld C422\n", geometry.width, geometry.height,
                  num, den, interlace, sar_n, sar_d);
    return text;
}

bool output_is_an_input(const char* command, const std::string& output_path) {
    for (int i = 0; i < file_set.count; ++i) {
        if (cli_same_file(output_path, file_set.names[i])) {
            cli_error(output_path, "is also an input");
            return true;
        }
    }
    (void)command;
    return false;
}

bool ends_with(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

// The picture the BMP would hold, as a PNG file at the target's path.
BmpResult write_png_file(const BmpTarget& target, const std::uint8_t* bgr, int width, int height) {
    std::string png;
    if (!encode_png(bgr, width, height, &png)) return BmpResult::cannot_write;
    std::FILE* out = std::fopen(target.path.c_str(), "wb");
    if (!out) return BmpResult::cannot_write;
    const bool whole = std::fwrite(png.data(), 1, png.size(), out) == png.size();
    if (std::fclose(out) != 0 || !whole) return BmpResult::cannot_write;
    return BmpResult::written;
}

// The project loaded, its GOP lines read and the pictures from..to (to -1:
// to the end) run into the output.
int run_frames(const char* command, const std::string& path, const std::string& output_path, std::int64_t from,
               std::int64_t to, FramesFormat format) {
    if (output_path == "-" && isatty(STDOUT_FILENO)) {
        cli_error(command, CLI_TERMINAL_REFUSED);
        return 2;
    }
    if (!cli_check_input(path, false)) return 1;
    ProjectFile header;
    std::string text, why;
    if (!read_project_header(path, &text, &header, &why)) {
        cli_error(path, why);
        return 1;
    }
    cli_print_message_boxes(command);
    create_host_window();
    init_host_window(0);
    // The GOP lines are read and the index built while the load's open run
    // decodes: they need only the text and the field operation the load has
    // set by then.
    std::vector<ProjectGop> gops;
    PlaybackIndex index;
    bool gops_read = false;
    auto read_gops = [&] {
        gops_read = parse_gop_lines(text, header, &gops, &why);
        if (gops_read) index = build_playback_index(gops, header.variant, settings.Field_Operation);
    };
    if (!cli_load_project(path, read_gops)) return 1;
    if (!gops_read) {
        cli_error(path, why);
        return 1;
    }
    if (!stores.exist) {
        cli_error(path, "no MPEG-2 video found in its files");
        return 1;
    }
    for (std::size_t g = 0; g < gops.size(); ++g) {
        if (gops[g].sector * SECTOR_SIZE >= file_set.sizes[gops[g].file]) {
            cli_error(path, "its GOP line " + std::to_string(g + 1) + " lies beyond " + file_set.names[gops[g].file]);
            return 1;
        }
    }
    const std::int64_t count = index.outputs();
    if (from >= count) {
        cli_error(command,
                  "picture " + std::to_string(from) + " lies beyond the range, which plays " +
                      (count ? "pictures 0 to " + std::to_string(count - 1) : std::string("no picture")));
        return 1;
    }
    if (to < 0 || to >= count) to = count - 1;
    if (output_is_an_input(command, output_path)) return 1;
    auto sector_of = [&](std::int64_t g) {
        const ProjectGop& gop = gops[static_cast<std::size_t>(g)];
        return position_of(gop.file, gop.sector) / SECTOR_SIZE;
    };
    std::int64_t gop = seekable_gop(playback_start_gop(index, from), sector_of);
    // Each run sets the marks it runs between: the project's are kept here.
    const FileSector range_in = run.mark_in, range_out = run.mark_out;

    reset_frames_output();
    FramesOutput& f = frames_output;
    f.format = format;
    f.index = &index;
    f.from = from;
    f.to = to;
    if (format == FramesFormat::y4m) f.header = y4m_header(index);
    if (!cli_open_output(output_path, &f.output)) return 1;
    if (isatty(fileno(f.output.file))) {
        cli_discard_output(&f.output);
        cli_error(command, CLI_TERMINAL_REFUSED);
        return 2;
    }
    f.show_progress = format == FramesFormat::y4m && to > from && isatty(STDERR_FILENO) != 0;
    f.progress.started = std::chrono::steady_clock::now();

    // A run that meets no sequence header before its I picture may decode
    // with quantiser matrices the whole run would not have there: it starts
    // again further back (twice as far each time), down to the range's start.
    for (std::int64_t back = 1;; back *= 2) {
        const PlaybackStart start = playback_start_at(index, gop);
        f.start_gop = gops[static_cast<std::size_t>(start.gop)];
        f.next_gop = start.gop + 1 < static_cast<std::int64_t>(gops.size())
            ? gops[static_cast<std::size_t>(start.gop) + 1]
            : ProjectGop{range_out.file, range_out.sector, {}};
        f.start_picture = start.picture;
        f.start_outputs = start.outputs_before;
        f.next = start.outputs_before;
        f.decoded = 0;
        f.first_needed = std::max(start.picture, index.earliest[static_cast<std::size_t>(from)]);
        f.check_matrices = start.gop > 0;
        f.restart = false;
        f.sequence_headers = video.sequence_headers;

        frame_sink = check_picture;
        picture_sink = nullptr;  // from the first picture wanted on
        // Nothing refers to the B pictures before it: not decoded.
        reconstruction.decode_b_from = static_cast<int>(f.first_needed - start.picture);
        // Nor the reference picture that only hands over the last one wanted.
        reconstruction.decode_until = static_cast<int>(index.made_by[static_cast<std::size_t>(to)] - start.picture);
        set_display_flag(0);
        set_output_colour_space(format == FramesFormat::y4m ? OUTPUT_PLANES_422 : OUTPUT_RGB);
        if (start.carry) carry_output_state(start.state);
        // The range's own start for the first GOP, as the whole run starts.
        const FileSector in = start.gop == 0 ? range_in : FileSector{f.start_gop.file, f.start_gop.sector};
        start_range_run(in, range_out);
        wait_for_worker();
        frame_sink = nullptr;
        picture_sink = nullptr;
        reconstruction.decode_b_from = 0;
        reconstruction.decode_until = -1;
        if (!f.restart) break;
        gop = seekable_gop(std::max<std::int64_t>(0, gop - back), sector_of);
    }
    if (f.show_progress) draw_progress(true);

    if (!f.mismatch.empty()) {
        cli_discard_output(&f.output);
        cli_error(path, "its GOP lines do not match its files: " + f.mismatch);
        return 1;
    }
    if (f.written == 0) {
        cli_discard_output(&f.output);
        // The last picture of a range that ends before the end of its files
        // is never handed over (the run ends at the next I picture).
        cli_error(command,
                  "picture " + std::to_string(from) + " lies beyond the range, which plays pictures 0 to " +
                      std::to_string(f.next - 1));
        return 1;
    }
    return cli_finish_output(&f.output) ? 0 : 1;
}

bool parse_count(const char* command, const std::string& option, const std::string& text, long long* value) {
    if (!cli_parse_int(text, value) || *value < 0) {
        std::fprintf(stderr, "kestrel: %s: %s takes a picture number (0 or more)\n", command, option.c_str());
        return false;
    }
    return true;
}

}  // namespace

int frames_command(int argc, char** argv) {
    std::string project_path, output_path = "-";
    long long from = 0, to = -1;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(FRAMES_USAGE, stdout);
            return 0;
        } else if (a == "-o") {
            output_path = cli_option_value("frames", argc, argv, &i);
        } else if (a == "--from") {
            if (!parse_count("frames", a, cli_option_value("frames", argc, argv, &i), &from)) return 2;
        } else if (a == "--to") {
            if (!parse_count("frames", a, cli_option_value("frames", argc, argv, &i), &to)) return 2;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: frames: unknown option %s\n%s", a.c_str(), FRAMES_USAGE);
            return 2;
        } else if (project_path.empty()) {
            project_path = a;
        } else {
            std::fprintf(stderr, "kestrel: frames: one project only\n%s", FRAMES_USAGE);
            return 2;
        }
    }
    if (project_path.empty()) {
        std::fputs(FRAMES_USAGE, stderr);
        return 2;
    }
    if (to >= 0 && to < from) {
        cli_error("frames", "--to " + std::to_string(to) + " lies before --from " + std::to_string(from));
        return 2;
    }
    return run_frames("frames", project_path, output_path, from, to, FramesFormat::y4m);
}

int frame_command(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string output_path;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(FRAME_USAGE, stdout);
            return 0;
        } else if (a == "-o") {
            output_path = cli_option_value("frame", argc, argv, &i);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: frame: unknown option %s\n%s", a.c_str(), FRAME_USAGE);
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2 || output_path.empty()) {
        std::fputs(FRAME_USAGE, stderr);
        return 2;
    }
    long long n = 0;
    if (!parse_count("frame", "N", positional[1], &n)) return 2;
    FramesFormat format;
    if (output_path == "-" || ends_with(output_path, ".y4m")) {
        format = FramesFormat::y4m;
    } else if (ends_with(output_path, ".bmp")) {
        format = FramesFormat::bmp;
    } else if (ends_with(output_path, ".png")) {
        format = FramesFormat::png;
    } else {
        cli_error("frame", output_path + ": name a .bmp, .png or .y4m file (or - for YUV4MPEG2 on standard output)");
        return 2;
    }
    return run_frames("frame", positional[0], output_path, n, n, format);
}

#include "frontend/snap_command.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/worker.h"
#include "frontend/cli.h"
#include "frontend/host_window.h"
#include "frontend/png_writer.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/frame_output.h"
#include "platform/thread.h"
#include "video/decode_status.h"

SnapCapture snap_capture;

void reset_snap_capture() { snap_capture = SnapCapture{}; }

namespace {

const char* const USAGE =
    "Usage: kestrel snap INPUT... [--auto] SECTOR... -o PATTERN [--scale X:Y]\n"
    "\n"
    "Writes the picture at each SECTOR of the inputs (one stream, 2048-byte\n"
    "sectors from its start) as the BMP file sectorsnap writes for that sector,\n"
    "or as a PNG file of the same pixels when PATTERN ends in .png. The inputs\n"
    "are opened once and each sector costs only its seek and decode.\n"
    "\n"
    "  -o PATTERN     output file names, one %d for the sector (or %0Nd: padded\n"
    "                 with zeros to N digits), %% for a percent sign:\n"
    "                 thumb-%05d.png\n"
    "  --scale X:Y    reduce the width by X and the height by Y, as sectorsnap's\n"
    "                 factors (values below 1 count as 1; default 1:1)\n"
    "  --auto         open the first input and the files numbered on from it\n"
    "\n"
    "The inputs come first; the first argument that is a whole number (-5, 0,\n"
    "12000) starts the sectors, and every argument after it that is not an\n"
    "option must be one. Name an input that looks like a number as ./12000.\n"
    "A sector that fails is reported, leaves no file, and the others go on;\n"
    "the exit status is then 1.\n";

// A sector argument: an optional minus sign and decimal digits.
bool looks_like_sector(const std::string& a) {
    std::size_t i = a.size() > 1 && a[0] == '-' ? 1 : 0;
    if (i == a.size()) return false;
    for (; i < a.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(a[i]))) return false;
    return true;
}

// A factor as sectorsnap reads it (a float), but only from a text that is a
// finite number and nothing more.
bool parse_factor(const std::string& text, float* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *value = static_cast<float>(v);
    return std::isfinite(*value);
}

bool ends_in_png(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".png";
}

struct Snapshot {
    SnapPattern pattern;
    float x_factor = 1.0f, y_factor = 1.0f;
};

void sector_error(const char* format, long long value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    cli_error("snap", text);
}

bool is_an_input(const std::string& name) {
    for (int i = 0; i < file_set.count; ++i) {
        if (cli_same_file(name, file_set.names[i])) {
            cli_error(name, "is also an input");
            return true;
        }
    }
    return false;
}

BmpResult snap_capture_picture(const BmpTarget&, const std::uint8_t* bgr, int width, int height) {
    SnapCapture& c = snap_capture;
    try {
        c.bgr.assign(
            bgr,
            bgr + static_cast<std::size_t>(3) * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
        return BmpResult::cannot_write;
    }
    c.width = width;
    c.height = height;
    c.taken = true;
    return BmpResult::written;
}

// A picture's file under a temporary name beside the path, renamed over it
// only once whole; false (said why) when it was not written.
bool write_picture_file(const std::string& name, const std::string& bytes) {
    if (is_an_input(name)) return false;
    CliOutput out;
    if (!cli_open_output(name, &out)) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.file) != bytes.size()) {
        out.write_failed = true;
        out.error_number = errno;
    }
    return cli_finish_output(&out);
}

// PNG files are encoded side by side: the pictures of a batch are encoded on
// a task pool while the next batch is sought and decoded, and the files are
// written here, in the order of the sectors.
struct PngJob {
    std::string name;
    std::vector<std::uint8_t> bgr;
    int width = 0, height = 0;
    std::string png;
    bool encoded = false;
};

struct PngPipeline {
    platform::TaskPool pool{8};
    std::vector<PngJob> filling, encoding;
    std::size_t filling_bytes = 0;
    bool in_flight = false;
    bool failed = false;  // a file was not written
};

// Its helper threads are never joined: it lives as long as the process.
PngPipeline& png_pipeline() {
    static PngPipeline* const p = new PngPipeline;
    return *p;
}

// Pictures in memory at once are bounded: a batch holds at most this many
// bytes of pixels (and a picture more when one alone is larger).
constexpr std::size_t PNG_BATCH_BYTES = std::size_t{64} << 20;

void encode_job(void* data, int task, int) {
    PngJob& job = (*static_cast<std::vector<PngJob>*>(data))[static_cast<std::size_t>(task)];
    job.encoded = encode_png(job.bgr.data(), job.width, job.height, &job.png);
    job.bgr = std::vector<std::uint8_t>();
}

// The batch being encoded, awaited and written.
void finish_encoding(PngPipeline& p) {
    if (!p.in_flight) return;
    p.pool.join();
    p.in_flight = false;
    for (PngJob& job : p.encoding) {
        bool ok = job.encoded;
        if (!ok) cli_error("snap", "Can't write file: " + job.name);
        else ok = write_picture_file(job.name, job.png);
        if (!ok) p.failed = true;
    }
    p.encoding.clear();
}

void launch_batch(PngPipeline& p) {
    finish_encoding(p);
    if (p.filling.empty()) return;
    std::swap(p.filling, p.encoding);
    p.filling.clear();
    p.filling_bytes = 0;
    p.in_flight = true;
    p.pool.start(static_cast<int>(p.encoding.size()), encode_job, &p.encoding);
}

// Every picture taken so far written: before a message, so that the
// messages come in the order of the sectors, and at the end.
void drain_pngs() {
    PngPipeline& p = png_pipeline();
    launch_batch(p);
    finish_encoding(p);
}

void queue_png(const std::string& name) {
    PngPipeline& p = png_pipeline();
    PngJob job;
    job.name = name;
    job.bgr = std::move(snap_capture.bgr);
    job.width = snap_capture.width;
    job.height = snap_capture.height;
    reset_snap_capture();
    p.filling_bytes += job.bgr.size();
    p.filling.push_back(std::move(job));
    if (p.filling.size() >= static_cast<std::size_t>(p.pool.threads()) || p.filling_bytes >= PNG_BATCH_BYTES)
        launch_batch(p);
}

// One sector as sectorsnap takes it after its first run: the range check,
// a seek run, and the latest picture re-rendered in RGB for the writer.
bool snap_sector(const Snapshot& s, long long sector) {
    const std::int64_t whole_sectors = file_set.total_size / SECTOR_SIZE;
    if (!(whole_sectors > sector)) {
        drain_pngs();
        sector_error("Sector %lld past the end of the file", sector);
        sector_error("End sector: %lld", whole_sectors);
        return false;
    }
    // Each seek run starts where sectorsnap's starts: no picture asked for
    // and the colour space the open run left.
    reset_bmp_target();
    set_output_colour_space(OUTPUT_RGB);
    // Every negative sector fails the seek alike; the product must not
    // overflow on the way.
    const std::int64_t at = sector < INT32_MIN ? std::int64_t{INT32_MIN} : static_cast<std::int64_t>(sector);
    start_seek_run(at * SECTOR_SIZE);
    wait_for_worker();
    if (run.decode_status != STATUS_OK) {
        drain_pngs();
        sector_error("Couldn't seek. Sector %lld probably past the end of the file", sector);
        return false;
    }
    const std::string name = snap_file_name(s.pattern, sector);
    if (s.pattern.png) {
        reset_snap_capture();
        request_bmp(name, s.x_factor, s.y_factor, snap_capture_picture);
        set_output_colour_space(OUTPUT_RGB);
        refresh_output(1);
        const BmpResult result = bmp_target.result;
        reset_bmp_target();
        if (result == BmpResult::written && snap_capture.taken) {
            queue_png(name);
            return true;
        }
        reset_snap_capture();
        drain_pngs();
        if (result == BmpResult::nothing_left)
            cli_error("snap", "Scale factors leave no picture: " + name + " not written");
        else cli_error("snap", "Can't write file: " + name);
        return false;
    }
    if (is_an_input(name)) return false;
    // The picture goes to a temporary name beside the path and is renamed
    // over it only once whole.
    CliOutput out;
    if (!cli_open_output(name, &out)) return false;
    request_bmp(out.temp.empty() ? out.target : out.temp, s.x_factor, s.y_factor);
    set_output_colour_space(OUTPUT_RGB);
    refresh_output(1);
    const BmpResult result = bmp_target.result;
    // A request left pending would be answered by the next seek run's picture.
    reset_bmp_target();
    if (result != BmpResult::written) {
        cli_discard_output(&out);
        if (result == BmpResult::nothing_left)
            cli_error("snap", "Scale factors leave no picture: " + name + " not written");
        else cli_error("snap", "Can't write file: " + name);
        return false;
    }
    return cli_finish_output(&out);
}

}  // namespace

bool parse_snap_pattern(const std::string& pattern, SnapPattern* out, std::string* why) {
    *out = SnapPattern{};
    std::string text;
    int conversions = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            text += pattern[i];
            continue;
        }
        const std::size_t at = i;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            text += '%';
            ++i;
            continue;
        }
        int width = 0;
        std::size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '0') {
            ++j;
            const std::size_t digits = j;
            while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && j - digits < 3)
                width = width * 10 + (pattern[j++] - '0');
            if (j == digits || width < 1 || width > 20) {
                *why = "a %0Nd conversion takes a width N from 1 to 20";
                return false;
            }
        }
        if (j >= pattern.size() || pattern[j] != 'd') {
            *why = "'" + pattern.substr(at, j + 1 - at) + "' is not %d, %0Nd or %%";
            return false;
        }
        if (++conversions > 1) {
            *why = "takes one %d for the sector, not more";
            return false;
        }
        out->prefix = text;
        out->width = width;
        text.clear();
        i = j;
    }
    if (conversions == 0) {
        *why = "needs one %d for the sector";
        return false;
    }
    out->suffix = text;
    out->png = ends_in_png(out->suffix);
    return true;
}

std::string snap_file_name(const SnapPattern& pattern, long long sector) {
    const bool negative = sector < 0;
    std::string digits = std::to_string(sector);
    if (negative) digits.erase(0, 1);
    const int pad = pattern.width - static_cast<int>(digits.size()) - (negative ? 1 : 0);
    if (pad > 0) digits.insert(0, static_cast<std::size_t>(pad), '0');
    return pattern.prefix + (negative ? "-" : "") + digits + pattern.suffix;
}

int snap_command(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::vector<long long> sectors;
    std::string pattern_text;
    bool have_pattern = false;
    int auto_increment = 0;
    Snapshot s;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "-o") {
            pattern_text = cli_option_value("snap", argc, argv, &i);
            have_pattern = true;
        } else if (a == "--auto") {
            auto_increment = 1;
        } else if (a == "--scale") {
            const std::string v = cli_option_value("snap", argc, argv, &i);
            const std::size_t colon = v.find(':');
            if (colon == std::string::npos || !parse_factor(v.substr(0, colon), &s.x_factor) ||
                !parse_factor(v.substr(colon + 1), &s.y_factor)) {
                cli_error("snap", "--scale takes two numbers X:Y, not '" + v + "'");
                return 2;
            }
        } else if (looks_like_sector(a)) {
            long long sector = 0;
            if (!cli_parse_int(a, &sector)) {
                cli_error("snap", "sector " + a + " is out of range");
                return 2;
            }
            sectors.push_back(sector);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: snap: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else if (!sectors.empty()) {
            cli_error("snap", "'" + a + "' is not a sector (the inputs come before the sectors)");
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty() || sectors.empty() || !have_pattern) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    std::string why;
    if (!parse_snap_pattern(pattern_text, &s.pattern, &why)) {
        cli_error("snap", "-o " + pattern_text + ": " + why);
        return 2;
    }
    if (auto_increment && inputs.size() > 1) {
        cli_error("snap", "--auto takes one input");
        return 2;
    }
    // sectorsnap's factors: below 1.0 they count as 1.0.
    if (s.x_factor < 1.0f) s.x_factor = 1.0f;
    if (s.y_factor < 1.0f) s.y_factor = 1.0f;
    for (const std::string& input : inputs)
        if (!cli_check_input(input, true)) return 1;

    // The set-up once: the window, the set and its open run.
    reset_bmp_target();
    create_host_window();
    init_host_window(0);
    if (!cli_open_inputs(inputs, auto_increment)) return 1;

    bool all = true;
    for (const long long sector : sectors)
        if (!snap_sector(s, sector)) all = false;
    drain_pngs();
    if (png_pipeline().failed) all = false;
    return all ? 0 : 1;
}

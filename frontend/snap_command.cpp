#include "frontend/snap_command.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "frontend/cli.h"
#include "frontend/host_window.h"
#include "frontend/png_writer.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/frame_output.h"
#include "video/decode_status.h"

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

// A factor as sectorsnap reads it (a float), but only a whole number text.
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

// One sector as sectorsnap takes it after its first run: the range check,
// a seek run, and the latest picture re-rendered in RGB for the writer.
bool snap_sector(const Snapshot& s, long long sector) {
    const std::int64_t whole_sectors = file_set.total_size / SECTOR_SIZE;
    if (!(whole_sectors > sector)) {
        sector_error("Sector %lld past the end of the file", sector);
        sector_error("End sector: %lld", whole_sectors);
        return false;
    }
    // Each seek run starts where sectorsnap's starts: no picture asked for
    // and the colour space the open run left.
    reset_bmp_target();
    set_output_colour_space(OUTPUT_RGB);
    start_seek_run(static_cast<std::int64_t>(sector) * SECTOR_SIZE);
    wait_for_worker();
    if (run.decode_status != STATUS_OK) {
        sector_error("Couldn't seek. Sector %lld probably past the end of the file", sector);
        return false;
    }
    const std::string name = snap_file_name(s.pattern, sector);
    if (is_an_input(name)) return false;
    // The picture goes to a temporary name beside the path and is renamed
    // over it only once whole.
    CliOutput out;
    if (!cli_open_output(name, &out)) return false;
    request_bmp(out.temp.empty() ? out.target : out.temp, s.x_factor, s.y_factor,
                s.pattern.png ? write_png_picture : nullptr);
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
    return all ? 0 : 1;
}

#include "engine/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/host_door.h"
#include "engine/open_set.h"
#include "engine/settings.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "output/colour.h"
#include "output/dialogs.h"
#include "output/frame_output.h"
#include "video/frame_stores.h"
#include "video/headers.h"

ProjectState project;

namespace {

// ---------------------------------------------------------------------------
// Writing

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

void put(const std::string& text) {
    if (project.file && !text.empty()) std::fwrite(text.data(), 1, text.size(), project.file);
}

// The settings lines of the header, in the variant's form.
std::string settings_lines(int variant) {
    std::string s;
    const bool luma = filters.luma_on != 0;
    const bool clip = filters.clip_on != 0;
    const std::string clip_values = clip ? format("%d,%d,%d,%d,%d,%d", filters.left, filters.right, filters.top,
                                                  filters.bottom, filters.width_reduction, filters.height_reduction)
                                         : std::string("0,0,0,0,0,0");
    if (variant == PROJECT_VARIANT_1_76) {
        s += format("iDCT_Algorithm=%d\n", int(settings.iDCT_Algorithm));
        s += format("YUVRGB_Scale=%d\n", int(settings.YUVRGB_Scale));
        s += luma ? format("Luminance=%d,%d\n", filters.gamma + 128, filters.offset) : "Luminance=128,0\n";
        s += "Picture_Size=" + clip_values + "\n";
        s += format("Field_Operation=%d\n", int(settings.Field_Operation));
    } else {
        s += format("iDCT_Algorithm=%d (1:MMX 2:SSEMMX 3:FPU 4:REF 5:SSE2MMX)\n", int(settings.iDCT_Algorithm));
        s += format("YUVRGB_Scale=%d (0:TVScale 1:PCScale)\n", int(settings.YUVRGB_Scale));
        s += luma ? format("Luminance_Filter=%d,%d (Gamma, Offset)\n", filters.gamma, filters.offset)
                  : "Luminance_Filter=0,0 (Gamma, Offset)\n";
        s += "Picture_Size=" + clip_values + " (ClipLeft, ClipRight, ClipTop, ClipBottom)\n";
        s += std::string("Aspect_Ratio=") + aspect_ratio_name(video.aspect_ratio_information) + "\n";
        s += format("Field_Operation=%d (0:None 1:ForcedFILM 2:SwapOrder)\n", int(settings.Field_Operation));
    }
    return s;
}

// One GOP line from the list's entries (count of them).
std::string gop_line_text(const GopEntryList& list, int count, int variant, int final_line) {
    const unsigned bit = variant == PROJECT_VARIANT_CURRENT ? 0x10u : 0u;
    std::string line = format("7 %d %X", list.file_index, static_cast<unsigned>(list.entries[0].sector_low));
    auto emit = [&line](unsigned value) { line += format(" %x", value); };
    // Display order: an anchor (I, P, or a picture of another type, which
    // the records shift like a reference) is shown after the B pictures
    // that follow it in coded order, so its value waits for the next one.
    unsigned pending = 0;
    bool have_pending = false, anchor_seen = false;
    for (int i = 0; i < count; ++i) {
        const GopEntry& e = list.entries[i];
        const unsigned flags = static_cast<unsigned>(e.field_flags);
        if (e.type == B_PICTURE) {
            // Only the B pictures before the first P of an open GOP need the
            // GOP before: they lack the bit.
            emit(!anchor_seen && e.closed_gop == 0 ? flags : flags | bit);
            continue;
        }
        if (have_pending) emit(pending);
        // A P picture, or any anchor after the first (a second I picture
        // cannot come from the bookkeeping, which begins a line at each),
        // makes the B pictures after it decodable from this GOP.
        if (e.type != I_PICTURE || have_pending) anchor_seen = true;
        pending = flags | bit;
        have_pending = true;
    }
    if (have_pending) emit(pending);
    line += final_line ? " 9\n" : "\n";
    return line;
}

}  // namespace

void reset_project() {
    close_project_file();
    project = ProjectState{};
}

bool open_project_file(const std::string& base, int variant) {
    close_project_file();
    project = ProjectState{};
    if (variant != PROJECT_VARIANT_CURRENT && variant != PROJECT_VARIANT_1_76) {
        errno = EINVAL;
        return false;
    }
    if (base.empty() || base.find('\0') != std::string::npos) {
        errno = ENOENT;
        return false;
    }
    // Every name formed on the base (the project, the audio files beside it)
    // must fit the original's 260-character name buffers.
    if (base.size() > MAX_PROJECT_BASE_LENGTH) {
        errno = ENAMETOOLONG;
        return false;
    }
    // A line feed in an input's name would end its path line early: the
    // project could not be read back.
    for (int i = 0; i < file_set.count; ++i) {
        if (file_set.names[i].find('\n') != std::string::npos) {
            errno = EINVAL;
            return false;
        }
    }
    const std::string path = base + ".ksp";
    std::FILE* f = std::fopen(path.c_str(), "w+");
    if (!f) return false;
    project.file = f;
    project.variant = variant;
    project.base = base;
    project.path = path;
    return true;
}

void write_project_header() {
    project.gop_lines = 0;
    project.pictures = 0;
    project.ended = false;
    project.interrupted = false;
    gop_entries.count = 0;
    project.header_written = project.file != nullptr;
    if (!project.file) return;
    std::string h = format("KestrelMFCProjectFile\n%d\n", file_set.count);
    for (int i = 0; i < file_set.count; ++i)
        h += std::to_string(file_set.names[i].size()) + " " + file_set.names[i] + "\n";
    h += format("\nStream_Type=%d,0,0\n", bits.program_stream);
    h += settings_lines(project.variant);
    h += format("Frame_Rate=%d\n", static_cast<int>(run.output_frame_rate * 1000));
    h += format("Location=%d,%X,%d,%X\n\n", run.mark_in.file, static_cast<unsigned>(run.mark_in.sector),
                run.mark_out.file, static_cast<unsigned>(run.mark_out.sector));
    put(h);
}

void write_gop_line(int final_line) {
    const int count = gop_entries.count;
    gop_entries.count = 0;
    // A run that recorded no picture (it ended at its first I picture's
    // header) has no GOP: no line.
    if (count <= 0) return;
    const int n = std::min(count, GOP_ENTRY_CAPACITY);
    ++project.gop_lines;
    project.pictures += n;
    if (project.file) put(gop_line_text(gop_entries, n, project.variant, final_line));
}

void write_project_end() {
    write_gop_line(1);
    project.interrupted = run.stop_flag != 0;
    project.ended = true;
    // A run that ended before its header (no sequence header in the set)
    // leaves the file empty rather than a tail without a head.
    if (!project.file || !project.header_written) return;
    std::string tail = project.interrupted ? "\nINTERRUPTED" : "\nFINISHED";
    if (project.variant == PROJECT_VARIANT_1_76) {
        tail += "\n";
    } else {
        const double in = output.in_pattern_count, out = output.out_of_pattern_count;
        // No picture reported: 0 %, not a division by zero.
        const double film = in + out > 0 ? in * 100.0 / (out + in) : 0.0;
        tail += format("  %.2f%% FILM\n", film);
    }
    put(tail);
}

void close_project_file() {
    if (!project.file) return;
    const bool failed = std::ferror(project.file) != 0;
    if (std::fclose(project.file) != 0 || failed) project.write_failed = true;
    project.file = nullptr;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The text as lines: "\n" or "\r\n" ends each; the last may have no end.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    bool at_end() const { return pos_ >= text_.size(); }
    // The next line without its end; false at the end of the text.
    bool next(std::string_view* line) {
        if (at_end()) return false;
        const std::size_t nl = text_.find('\n', pos_);
        const std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
        std::string_view l = text_.substr(pos_, end - pos_);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
        *line = l;
        return true;
    }
    // Exactly n bytes, then the end of the line ("\n", "\r\n" or the end of
    // the text); false when the line is shorter or longer.
    bool exactly(std::size_t n, std::string_view* bytes) {
        if (text_.size() - pos_ < n) return false;
        const std::string_view b = text_.substr(pos_, n);
        std::size_t after = pos_ + n;
        if (after < text_.size() && text_[after] == '\r' && (after + 1 == text_.size() || text_[after + 1] == '\n'))
            ++after;
        if (after < text_.size()) {
            if (text_[after] != '\n') return false;
            ++after;
        }
        *bytes = b;
        pos_ = after;
        return true;
    }
    // The digits of a path length and the one space after them.
    bool length_prefix(long long* value) {
        std::size_t p = pos_;
        long long v = 0;
        int digits = 0;
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
            if (++digits > 9) return false;
            v = v * 10 + (text_[p] - '0');
            ++p;
        }
        if (digits == 0 || p >= text_.size() || text_[p] != ' ') return false;
        pos_ = p + 1;
        *value = v;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// A decimal int with an optional sign, wholly; false when it is none or does
// not fit an int.
bool parse_int(std::string_view s, long long* out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i == s.size() || s.size() - i > 10) return false;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    v = negative ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = v;
    return true;
}

// The value of one hexadecimal digit (either case), -1 for any other byte.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 1 to 8 hexadecimal digits (either case), wholly.
bool parse_hex(std::string_view s, long long* out) {
    if (s.empty() || s.size() > 8) return false;
    long long v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        v = v * 16 + d;
    }
    *out = v;
    return true;
}

// "KEY=v1,v2,...,vn" with n numbers (hex marks which are hexadecimal), then
// the end of the line or a space and a comment.
bool match_line(std::string_view line, std::string_view key, int n, long long* values, unsigned hex = 0) {
    if (line.substr(0, key.size()) != key) return false;
    std::string_view rest = line.substr(key.size());
    const std::size_t space = rest.find(' ');
    if (space != std::string_view::npos) rest = rest.substr(0, space);
    for (int i = 0; i < n; ++i) {
        const std::size_t comma = rest.find(',');
        const bool last = i == n - 1;
        if (last != (comma == std::string_view::npos)) return false;
        const std::string_view field = last ? rest : rest.substr(0, comma);
        const bool ok = (hex >> i) & 1 ? parse_hex(field, &values[i]) : parse_int(field, &values[i]);
        if (!ok) return false;
        if (!last) rest = rest.substr(comma + 1);
    }
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool even_in(long long v, long long lo, long long hi) { return v >= lo && v <= hi && v % 2 == 0; }

bool refuse(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

}  // namespace

bool parse_project_text(const std::string& text, ProjectFile* out, std::string* error) {
    *out = ProjectFile{};
    Lines lines(text);
    std::string_view line;

    if (!lines.next(&line) || (line != "KestrelProjectFile" && line != "KestrelMFCProjectFile"))
        return refuse(error, "it is not a KestrelMFC project file (no KestrelMFCProjectFile line)");
    long long count = 0;
    if (!lines.next(&line) || !parse_int(line, &count)) return refuse(error, "its file count is not a number");
    if (count < 1 || count > MAX_INPUT_FILES)
        return refuse(error,
                      "its file count " + std::to_string(count) + " is not 1 to " + std::to_string(MAX_INPUT_FILES));
    for (long long i = 0; i < count; ++i) {
        const std::string which = "the path of file " + std::to_string(i + 1);
        long long length = 0;
        if (!lines.length_prefix(&length)) return refuse(error, which + " has no length in front");
        if (length < 1 || length > static_cast<long long>(MAX_PATH_LENGTH))
            return refuse(error,
                          which + " is " + std::to_string(length) + " characters long, not 1 to " +
                              std::to_string(MAX_PATH_LENGTH));
        std::string_view path;
        if (!lines.exactly(static_cast<std::size_t>(length), &path))
            return refuse(error, which + " is not " + std::to_string(length) + " characters long on its line");
        if (path.find('\0') != std::string_view::npos || path.find('\n') != std::string_view::npos)
            return refuse(error, which + " holds a character no path can have");
        out->files.emplace_back(path);
    }

    // Stream_Type, after the blank line that ends the paths.
    for (;;) {
        if (!lines.next(&line)) return refuse(error, "it has no Stream_Type line");
        if (!line.empty()) break;
    }
    long long v[6];
    if (!match_line(line, "Stream_Type=", 3, v) || v[1] != 0 || v[2] != 0)
        return refuse(error, "its Stream_Type line is damaged");
    if (v[0] != 0 && v[0] != 1) return refuse(error, "its Stream_Type " + std::to_string(v[0]) + " is not 0 or 1");
    out->stream_type = static_cast<int>(v[0]);

    // The settings up to Location. A settings line that does not match its
    // form leaves that setting as it is; one that matches must hold values
    // the commands and dialogs can set.
    bool first_setting = true;
    for (;;) {
        if (!lines.next(&line) || starts_with(line, "7 ")) return refuse(error, "it has no Location line");
        if (line.empty()) continue;
        if (first_setting) {
            // As the original tells the variants: its commented lines name MMX.
            out->variant = line.find("MMX") != std::string_view::npos ? PROJECT_VARIANT_CURRENT : PROJECT_VARIANT_1_76;
            first_setting = false;
        }
        if (starts_with(line, "Location=")) {
            if (!match_line(line, "Location=", 4, v, 0b1010)) return refuse(error, "its Location line is damaged");
            if (v[0] < 0 || v[0] >= count || v[2] < 0 || v[2] >= count)
                return refuse(error, "its Location names a file it does not list");
            out->mark_in = FileSector{static_cast<int>(v[0]), v[1]};
            out->mark_out = FileSector{static_cast<int>(v[2]), v[3]};
            if (!(out->mark_in < out->mark_out))
                return refuse(error, "its Location's mark in does not come before its mark out");
            out->has_location = true;
            break;
        }
        if (match_line(line, "iDCT_Algorithm=", 1, v)) {
            if (v[0] < IDCT_MMX || v[0] > IDCT_SSE2_MMX)
                return refuse(error, "its iDCT_Algorithm " + std::to_string(v[0]) + " is not 1 to 5");
            out->has_idct = true;
            out->idct = static_cast<int>(v[0]);
        } else if (match_line(line, "YUVRGB_Scale=", 1, v)) {
            if (v[0] != 0 && v[0] != 1)
                return refuse(error, "its YUVRGB_Scale " + std::to_string(v[0]) + " is not 0 or 1");
            out->has_scale = true;
            out->yuvrgb_scale = static_cast<int>(v[0]);
        } else if (match_line(line, "Luminance=", 2, v) || match_line(line, "Luminance_Filter=", 2, v)) {
            // The plain line of 1.76 writes the gamma 128 up.
            const long long gamma = starts_with(line, "Luminance=") ? v[0] - 128 : v[0];
            if (gamma < -256 || gamma > 256 || v[1] < -256 || v[1] > 256)
                return refuse(error,
                              "its luminance gamma " + std::to_string(gamma) + " or offset " + std::to_string(v[1]) +
                                  " is not -256 to 256");
            out->has_luminance = true;
            out->gamma = static_cast<int>(gamma);
            out->offset = static_cast<int>(v[1]);
        } else if (match_line(line, "Picture_Size=", 6, v)) {
            // As the Clip & Resize dialog leaves them: even edges of 0 to
            // 512 (left, right) and 0 to 256 (top, bottom) that remove a
            // multiple of 8 each way, reductions that leave at least 160 x 16.
            const bool ok = even_in(v[0], 0, 512) && even_in(v[1], 0, 512) && even_in(v[2], 0, 256) &&
                even_in(v[3], 0, 256) && (v[0] + v[1]) % 8 == 0 && (v[2] + v[3]) % 8 == 0 && v[4] >= 0 &&
                v[4] <= MAX_PICTURE_SIDE - 160 && v[5] >= 0 && v[5] <= MAX_PICTURE_SIDE - 16;
            if (!ok) return refuse(error, "its Picture_Size values are outside what Clip & Resize allows");
            out->has_picture_size = true;
            for (int i = 0; i < 6; ++i) out->picture_size[i] = static_cast<int>(v[i]);
        } else if (match_line(line, "Field_Operation=", 1, v)) {
            if (v[0] < 0 || v[0] > 2)
                return refuse(error, "its Field_Operation " + std::to_string(v[0]) + " is not 0 to 2");
            out->has_field_operation = true;
            out->field_operation = static_cast<int>(v[0]);
        } else if (match_line(line, "Frame_Rate=", 1, v)) {
            // Not used: the next run takes the frame rate from the stream.
            out->frame_rate = static_cast<int>(v[0]);
        }
        // Aspect_Ratio (variant 0) and any other line: passed over.
    }
    return true;
}

namespace {

// The project file's text, up to the size any header can have (256 paths of
// 259 characters and the settings: far below it); the GOP lines after it
// are not needed. False with the reason when it cannot be read.
constexpr std::size_t PROJECT_READ_LIMIT = 1 << 20;

bool read_project_text(const std::string& path, std::string* text, std::string* why,
                       std::size_t limit = PROJECT_READ_LIMIT) {
    // Non-blocking: a named pipe without a writer must not hold the command.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "it is not a regular file";
        return false;
    }
    // Read straight into the text, sized from the file's length (one byte
    // more, to see a file that has grown since) and grown only if it has.
    const std::size_t length = static_cast<std::size_t>(st.st_size);
    text->resize(length < limit ? length + 1 : limit);
    std::size_t have = 0;
    for (;;) {
        if (have == text->size()) {
            if (have >= limit) break;
            text->resize(std::min(limit, 2 * have + 4096));
        }
        const ssize_t n = ::read(fd, text->data() + have, text->size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            text->clear();
            *why = std::string("it cannot be read (") + std::strerror(e) + ")";
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text->resize(have);
    return true;
}

bool refuse_load(const std::string& path, const std::string& why) {
    close_input_files();
    reset_output();
    clear_run_positions();
    host_door().message("Project file " + path + " not loaded: " + why + ".", platform::MB_OK | platform::MB_ICONERROR);
    return false;
}

}  // namespace

bool load_project(const std::string& path, ProjectFile* loaded) {
    *loaded = ProjectFile{};
    stop_and_wait();
    close_input_files();
    reset_output();

    std::string text, why;
    if (!read_project_text(path, &text, &why)) return refuse_load(path, why);
    ProjectFile p;
    if (!parse_project_text(text, &p, &why)) return refuse_load(path, why);
    for (const std::string& name : p.files) {
        errno = 0;
        if (!add_input_file(name)) {
            const int e = errno;
            return refuse_load(path,
                               "its file " + name + " cannot be opened (" +
                                   (e ? std::strerror(e) : "not a regular file or block device") + ")");
        }
    }
    // Measured, the run positions cleared, as for any new set.
    reset_output();
    for (const FileSector& mark : {p.mark_in, p.mark_out}) {
        const std::int64_t whole = file_set.sizes[mark.file] / SECTOR_SIZE;
        if (mark.sector > whole)
            return refuse_load(path,
                               "its Location's sector " + std::to_string(mark.sector) + " lies beyond " +
                                   file_set.names[mark.file] + " (" + std::to_string(whole) + " whole sectors)");
    }
    set_program_stream_mode(p.stream_type);
    if (p.has_luminance) {
        luminance_move_gamma(p.gamma + 256);
        luminance_move_offset(p.offset + 256);
        luminance_set_on(p.gamma != 0 || p.offset != 0);
    }
    if (p.has_picture_size) {
        const auto& s = p.picture_size;
        clip_set_values(s[0], s[1], s[2], s[3], s[4], s[5]);
        clip_set_on(s[0] || s[1] || s[2] || s[3] || s[4] || s[5]);
    }
    *loaded = p;
    return true;
}

bool parse_gop_lines(const std::string& text, const ProjectFile& header, std::vector<ProjectGop>* gops,
                     std::string* error) {
    gops->clear();
    // The lines after the header's Location line.
    const std::size_t location = text.find("\nLocation=");
    if (location == std::string::npos) return refuse(error, "it has no Location line");
    const std::size_t after = text.find('\n', location + 1);
    Lines lines(after == std::string::npos ? std::string_view() : std::string_view(text).substr(after + 1));
    const unsigned bit = header.variant == PROJECT_VARIANT_CURRENT ? 0x10u : 0u;
    std::string_view line;
    bool ended = false;
    // The line number for a refusal, built only then.
    auto which = [&] { return "its GOP line " + std::to_string(gops->size() + 1); };
    while (lines.next(&line)) {
        if (line.empty()) {
            if (!gops->empty()) break;  // the blank line before FINISHED
            continue;
        }
        if (ended || !starts_with(line, "7 ")) break;
        // Fields one space apart; a last field "9" ends the list.
        std::string_view fields = line;
        if (fields.size() >= 2 && fields.substr(fields.size() - 2) == " 9") {
            ended = true;
            fields.remove_suffix(2);
        }
        const std::size_t count = 1 + static_cast<std::size_t>(std::count(fields.begin(), fields.end(), ' '));
        std::size_t p = 2;  // past "7 "
        auto next_field = [&] {
            const std::size_t space = std::min(fields.find(' ', p), fields.size());
            const std::string_view f = fields.substr(p, space - p);
            p = space + 1;
            return f;
        };
        long long file = 0, sector = 0;
        if (count < 4) return refuse(error, which() + " is damaged");
        const std::string_view file_field = next_field(), sector_field = next_field();
        if (!parse_int(file_field, &file) || !parse_hex(sector_field, &sector))
            return refuse(error, which() + " is damaged");
        if (file < 0 || file >= static_cast<long long>(header.files.size()))
            return refuse(error, which() + " names a file it does not list");
        if (count - 3 > static_cast<std::size_t>(GOP_ENTRY_CAPACITY - 1))
            return refuse(error, which() + " has more pictures than a GOP can have");
        ProjectGop gop;
        gop.file = static_cast<int>(file);
        gop.sector = sector;
        gop.values.resize(count - 3);
        // Each value one or two hexadecimal digits, then a space or the end.
        const char* q = fields.data() + p;
        const char* const end = fields.data() + fields.size();
        for (std::size_t i = 0; i < count - 3; ++i) {
            int v = q < end ? hex_digit(*q++) : -1;
            if (v >= 0 && q < end && *q != ' ') {
                const int low = hex_digit(*q++);
                v = low < 0 || (q < end && *q != ' ') ? -1 : v * 16 + low;
            }
            if (v < 0 || (static_cast<unsigned>(v) & ~(bit | 3u)) != 0)
                return refuse(error, which() + " has a value its variant does not write");
            gop.values[i] = static_cast<std::uint8_t>(v);
            ++q;  // the space
        }
        gops->push_back(std::move(gop));
    }
    if (gops->empty()) return refuse(error, "it has no GOP line");
    if (!ended) return refuse(error, "its last GOP line does not end the list (no 9)");
    return true;
}

bool read_project_header(const std::string& path, std::string* text, ProjectFile* header, std::string* error) {
    if (!read_project_text(path, text, error, PROJECT_GOP_READ_LIMIT + 1)) return false;
    if (text->size() > PROJECT_GOP_READ_LIMIT) return refuse(error, "it is longer than any project file");
    return parse_project_text(*text, header, error);
}

bool read_project_gops(const std::string& path, ProjectFile* header, std::vector<ProjectGop>* gops,
                       std::string* error) {
    std::string text;
    return read_project_header(path, &text, header, error) && parse_gop_lines(text, *header, gops, error);
}

void start_loaded_project(const ProjectFile& loaded) {
    if (file_set.count == 0) return;
    const int last = file_set.count - 1;
    const FileSector in = loaded.has_location ? loaded.mark_in : FileSector{0, 0};
    const FileSector out = loaded.has_location ? loaded.mark_out : FileSector{last, file_set.sizes[last] / SECTOR_SIZE};
    prepare_loaded_run(in, out);
    start_run_waiting();
}

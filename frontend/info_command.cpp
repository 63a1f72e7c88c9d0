/*
 * Carries out the info command: it opens the inputs as one stream, makes an indexing run over all
 * of it and prints the findings as text or as one JSON object. During the run two sinks feed
 * pictures and outgoing frames into the global info_report. Afterwards collect() gathers the
 * information window's texts and the audio tracks into a Report, and either printer reads that
 * together with info_report. The information window has to be open before the inputs are, and the
 * sinks are set only for the length of the run.
 */
#include "frontend/info_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "engine/info.h"
#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/cli.h"
#include "frontend/host_window.h"
#include "input/demux.h"
#include "input/file_set.h"
#include "output/frame_output.h"
#include "video/headers.h"
#include "video/picture.h"

InfoReport info_report;

void reset_info_report() { info_report = InfoReport{}; }

// Counts the frames shown by pairing top and bottom fields; a field without a partner waits in the
// flags for the next call, so frames must come in output order from index 0. Film with repeated
// fields shows it: field_flags of 3, 0, 1 and 2 bring playback to 1, 2, 4 and 5, so four coded
// frames play as five.
void count_playback(InfoReport& r, int frame_index, int progressive_frame, int field_flags) {
    if (frame_index == 0) {
        // A run's output starts afresh at its first frame.
        r.top_present = r.bottom_present = 0;
        r.playback = 0;
    }
    // Counts only a complete pair; a single field stays where it is and waits.
    auto write = [&r] {
        if (!(r.top_present && r.bottom_present)) return;
        ++r.playback;
        r.top_present = r.bottom_present = 0;
    };
    // Bit 0 asks for a repeated field and bit 1 says that the top field comes first, so 3 means
    // both.
    const bool repeat = field_flags & 1, top_first = (field_flags >> 1) & 1;
    // The waiting field has to be completed first. With a bottom waiting, the new top joins it and
    // the new bottom waits; otherwise the new bottom goes first and joins a top that may be
    // waiting. Setting both at once would lose a field, as each flag holds just one.
    if (r.bottom_present) {
        r.top_present = 1;
        write();
        r.bottom_present = 1;
    } else {
        r.bottom_present = 1;
        write();
        r.top_present = 1;
    }
    write();
    if (repeat) {
        if (top_first) r.top_present = 1;
        else r.bottom_present = 1;
        write();
    }
    // Taken from the index and not summed up, so it starts again with each run.
    r.coded = frame_index + 1;
    r.last_progressive = progressive_frame != 0;
    if (progressive_frame) ++r.progressive_frames;
}

// Gives a quoted JSON string that is valid whatever bytes come in, such as a file name in another
// encoding.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned, because bytes from 0x80 up could be negative as plain char and would fail
    // the range tests.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    char esc[8];
    for (std::size_t i = 0; i < n;) {
        const unsigned c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A whole UTF-8 sequence (no overlong forms, no surrogates) is
            // kept; any other byte becomes the Latin-1 character it names.
            int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            // A sequence that the end of the text cuts short is refused here, before the loop
            // reads its bytes.
            bool ok = len > 0 && i + len <= n;
            // Each following byte must have the form 10xxxxxx.
            for (int k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
            if (ok && len == 3) {
                const unsigned b1 = s[i + 1];
                // After 0xE0 a byte below 0xA0 would be an overlong form, and after 0xED one from
                // 0xA0 up a surrogate. E2 82 AC passes and is copied unchanged.
                ok = !(c == 0xE0 && b1 < 0xA0) && !(c == 0xED && b1 >= 0xA0);
            }
            if (ok && len == 4) {
                const unsigned b1 = s[i + 1];
                // Besides overlong forms after 0xF0, this refuses 0xF4 followed by 0x90 or more,
                // which would lie beyond U+10FFFF.
                ok = !(c == 0xF0 && b1 < 0x90) && !(c == 0xF4 && b1 >= 0x90);
            }
            if (ok) {
                out.append(text, i, static_cast<std::size_t>(len));
                i += static_cast<std::size_t>(len);
            } else {
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
                ++i;
            }
        }
    }
    return out + "\"";
}

namespace {

const char* const USAGE =
    "Usage: kestrel info INPUT... [--auto] [--json]\n"
    "\n"
    "Reads the inputs as one stream, indexes the whole of it and shows what the\n"
    "information window shows: aspect ratio, frame rate, video type, frame type,\n"
    "coded and playback counts, VOB and cell numbers, every audio track met with\n"
    "its format and the audio time stamp, with the files, their sizes and the\n"
    "numbers of GOPs and pictures.\n"
    "\n"
    "  --auto   open the first input and the files numbered on from it\n"
    "  --json   one JSON object, for programs\n";

const char* kind_name(int kind) {
    switch (kind) {
        case TRACK_AC3: return "AC-3";
        case TRACK_MPEG_AUDIO: return "MPEG Audio";
        case TRACK_LPCM: return "Linear PCM";
        case TRACK_DTS: return "DTS";
        default: return "";
    }
}

// Every picture of the indexing run; the frames frame output would have
// received are counted as it counts them.
void on_picture(const PictureRecord& picture, const PictureRecord* due, int frame_index) {
    InfoReport& r = info_report;
    // A frame coded as two fields counts once, at its first field.
    if (video.picture_structure == FRAME_PICTURE || !decoder.second_field) {
        ++r.pictures;
        if (picture.type == I_PICTURE) ++r.gops;
    }
    // The frame going out, when there is one, need not be the picture just read, so the flags
    // counted are those of due.
    if (due) count_playback(r, frame_index, due->progressive_frame, due->field_flags);
}

// The last reference frame, handed to frame output at the end of the input.
void on_last_frame(const FrameStore&, const PictureRecord& record, int frame_index) {
    // Without this call the final frame would be missing from both the coded and the playback
    // count.
    count_playback(info_report, frame_index, record.progressive_frame, record.field_flags);
}

struct Track {
    int number;  // 1 ... 8
    int kind;
    bool captured;  // the kind that claimed the track number
    std::string format;
};

// Filled once after the run; the counters are not copied and stay in info_report.
struct Report {
    std::string aspect_ratio, frame_rate_text, video_type, frame_type, vob, cell, timestamp;
    float frame_rate = 0.0f;
    std::vector<Track> tracks;
};

Report collect() {
    Report rep;
    rep.aspect_ratio = info_get_text(INFO_ASPECT_RATIO);
    rep.frame_rate_text = info_get_text(INFO_FRAME_RATE);
    rep.frame_rate = run.output_frame_rate;
    rep.video_type = info_get_text(INFO_VIDEO_TYPE);
    rep.vob = info_get_text(INFO_VOB_ID);
    rep.cell = info_get_text(INFO_CELL_ID);
    rep.timestamp = info_get_text(INFO_TIMESTAMP);
    const InfoReport& r = info_report;
    // Once a frame has been counted the value is 0 or 1; a negative one leaves the type empty.
    if (r.last_progressive >= 0) rep.frame_type = r.last_progressive ? "Progressive" : "Interlaced";
    for (int t = 0; t < AUDIO_TRACKS; ++t) {
        const int claimed = demux.track_kind[t];
        for (int kind : {TRACK_AC3, TRACK_MPEG_AUDIO, TRACK_LPCM, TRACK_DTS}) {
            // One bit for each kind, so a track number can give several entries. If AC-3 claimed
            // track 1 and DTS was met there too, the list gets AC-3 as captured and DTS as not
            // captured. The claiming kind is listed even when its bit is not set.
            const bool met = (audio_capture.kinds_met[t] >> kind) & 1;
            if (!met && claimed != kind) continue;
            const bool captured = claimed == kind;
            // Numbers are shown from 1 while the arrays count from 0; the printers subtract 1
            // again to look a track up.
            rep.tracks.push_back(Track{t + 1, kind, captured, captured ? audio_format_text(t) : ""});
        }
    }
    return rep;
}

void print_text(const Report& rep) {
    const InfoReport& r = info_report;
    for (int i = 0; i < file_set.count; ++i)
        std::printf("File %d:        %s (%lld bytes)\n", i + 1, file_set.names[i].c_str(),
                    static_cast<long long>(file_set.sizes[i]));
    std::printf("Total size:    %lld bytes\n", static_cast<long long>(file_set.total_size));
    std::printf("Aspect Ratio:  %s\n", rep.aspect_ratio.c_str());
    std::printf("Frame Rate:    %s\n", rep.frame_rate_text.c_str());
    std::printf("Video Type:    %s\n", rep.video_type.c_str());
    std::printf("Frame Type:    %s\n", rep.frame_type.c_str());
    std::printf("Coded #:       %lld\n", static_cast<long long>(r.coded));
    std::printf("Playback #:    %lld\n", static_cast<long long>(r.playback));
    if (!rep.vob.empty() || !rep.cell.empty()) std::printf("Vob Cell ID:   %s %s\n", rep.vob.c_str(), rep.cell.c_str());
    if (rep.tracks.empty()) std::printf("Audio:         none\n");
    for (const Track& t : rep.tracks) {
        // The kind, and for AC-3 the format the window shows ("DD 2/0 192").
        const std::string kind = kind_name(t.kind);
        // A kind that did not claim the track names the one that did. A format equal to the kind's
        // name is not printed twice; any other follows it, as in "AC-3, DD 2/0 192".
        const std::string shown = !t.captured
            ? kind + ", not captured (the track is " + kind_name(demux.track_kind[t.number - 1]) + ")"
            : t.format == kind ? kind
                               : kind + ", " + t.format;
        std::printf("Audio:         Track %d: %s\n", t.number, shown.c_str());
    }
    if (!rep.timestamp.empty()) std::printf("Timestamp:     %s\n", rep.timestamp.c_str());
    std::printf("GOPs:          %lld\n", static_cast<long long>(r.gops));
    std::printf("Pictures:      %lld\n", static_cast<long long>(r.pictures));
}

// Empty text gives null, "12" the number 12, and "12a" the string "12a".
std::string json_int_or_null(const std::string& text) {
    if (text.empty()) return "null";
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // end stands at the first character not converted, so only text that is a number to its very
    // end becomes one.
    return *end == '\0' ? std::to_string(v) : json_string(text);
}

void print_json(const Report& rep) {
    const InfoReport& r = info_report;
    std::string out = "{\"files\":[";
    for (int i = 0; i < file_set.count; ++i) {
        if (i) out += ',';
        out += "{\"name\":" + json_string(file_set.names[i]) + ",\"size\":" + std::to_string(file_set.sizes[i]) + "}";
    }
    out += "],\"total_size\":" + std::to_string(file_set.total_size);
    out += ",\"aspect_ratio\":" + json_string(rep.aspect_ratio);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3f", rep.frame_rate);
    out += std::string(",\"frame_rate\":") + rate;
    out += ",\"frame_rate_text\":" + json_string(rep.frame_rate_text);
    out += ",\"video_type\":" + json_string(rep.video_type);
    out += ",\"frame_type\":" + json_string(rep.frame_type);
    out += ",\"coded\":" + std::to_string(r.coded);
    out += ",\"playback\":" + std::to_string(r.playback);
    out += ",\"progressive_frames\":" + std::to_string(r.progressive_frames);
    out += ",\"vob\":" + json_int_or_null(rep.vob);
    out += ",\"cell\":" + json_int_or_null(rep.cell);
    out += ",\"audio\":[";
    bool first = true;
    for (const Track& t : rep.tracks) {
        if (!first) out += ',';
        first = false;
        out += "{\"track\":" + std::to_string(t.number) + ",\"kind\":" + json_string(kind_name(t.kind)) +
            ",\"captured\":" + (t.captured ? "true" : "false") + ",\"format\":" + json_string(t.format);
        const Ac3Track& a = audio_capture.ac3[t.number - 1];
        // These members appear only for a captured AC-3 track whose facts is set, so a reader of
        // the output must expect them to be absent.
        if (t.captured && t.kind == TRACK_AC3 && a.facts) {
            out += ",\"channel_mode\":" + json_string(ac3_channel_mode_name(a.acmod)) +
                ",\"acmod\":" + std::to_string(a.acmod) +
                ",\"bit_rate\":" + std::to_string(ac3_bit_rate_kbps(a.bit_rate_index));
        }
        out += '}';
    }
    // An empty time stamp becomes null, whereas the descriptive texts above stay empty strings.
    out += "],\"timestamp\":" + (rep.timestamp.empty() ? std::string("null") : json_string(rep.timestamp));
    out += ",\"gops\":" + std::to_string(r.gops);
    out += ",\"pictures\":" + std::to_string(r.pictures);
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

// Returns 0 on success or after the help text, 1 when an input or the output fails, and 2 for
// wrong usage. argv begins with the first argument after the command's name.
int info_command(int argc, char** argv) {
    std::vector<std::string> inputs;
    int auto_increment = 0;
    bool json = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--auto") {
            auto_increment = 1;
        } else if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            std::fprintf(stderr, "kestrel: info: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            // A lone "-" is let through as an input, not refused as an option.
            inputs.push_back(a);
        }
    }
    if (inputs.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (auto_increment && inputs.size() > 1) {
        cli_error("info", "--auto takes one input");
        return 2;
    }
    // All inputs are checked before any window or engine state is set up.
    for (const std::string& input : inputs)
        if (!cli_check_input(input, true)) return 1;

    create_host_window();
    init_host_window(0);
    // Comes before the inputs are opened because the door drops texts written while there is no
    // information window, and collect() needs them after the run.
    show_information_window(1);

    if (!cli_open_inputs(inputs, auto_increment)) return 1;

    // The indexing run over the whole set, as Save Project makes it, with no
    // project file: nothing is written.
    reset_info_report();
    // From the first sector to beyond the last: the run ends at the end of
    // the input, an I picture in the last sectors indexed too.
    const int last = file_set.count - 1;
    // The end mark lies two past the whole sectors of the last file: 10 sectors give 12, and so do
    // 10 and a half, so the partial sector is covered too.
    set_marks(FileSector{0, 0}, FileSector{last, file_set.sizes[last] / SECTOR_SIZE + 2});
    // Both sinks have to be in place before the run starts, or its first pictures would go
    // uncounted.
    reconstruction.index_sink = on_picture;
    frame_sink = on_last_frame;
    start_waiting_run(RangeRun::save_project);
    // info_report has no lock; waiting for the run to end is what allows it to be read below.
    wait_for_worker();
    // Cleared so that a later run does not feed this report.
    reconstruction.index_sink = nullptr;
    frame_sink = nullptr;
    // The Video Type of every picture indexed, as a refresh after the last would show it.
    update_video_type();

    if (info_report.pictures == 0) {
        cli_error(inputs[0], "no picture found");
        return 1;
    }
    const Report rep = collect();
    if (json) print_json(rep);
    else print_text(rep);
    // The printers do not look at the results of their writes. Output is buffered, so a failure
    // such as a full disk may show only at the flush or in the stream's error flag.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        cli_error("standard output", cli_reason(errno));
        return 1;
    }
    return 0;
}

/*
 * Runs the built binary's info command through the shell and compares its reports, exit statuses
 * and error lines with expected values. For JSON, json_report flattens the output into a map of
 * strings while probe_fixture collects the same facts from ffprobe, so the first test can compare
 * two independent readings of one stream. The text report and the errors are matched against
 * literal strings. Two helpers behind the command, json_string and count_playback, are also called
 * directly, for inputs that no fixture supplies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/info_command.h"
#include "support/engine_test.h"

namespace {

std::string kestrel() { return test::binary("kestrel"); }
// The shell takes everything between single quotes literally, so spaces, double quotes and
// backslashes pass unchanged. The text itself must hold no single quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The JSON report as "key=value" lines, read by Python's json module: the
// report must be valid JSON for that.
std::map<std::string, std::string> json_report(const std::string& args) {
    // A captured AC-3 track prints two lines, such as "audio=1 AC-3 2/0 192" and its ac3_format;
    // other tracks print only number and kind. These shapes and the three decimals of frame_rate
    // must stay the same as the strings probe_fixture builds, since the two are compared as text.
    const std::string flatten =
        "import json,sys\n"
        "d=json.load(sys.stdin)\n"
        "for k,v in d.items():\n"
        "  if k=='audio':\n"
        "    for a in v:\n"
        "      if a['kind']=='AC-3' and a['captured']:\n"
        "        print('audio=%d AC-3 %s %d'%(a['track'],a['channel_mode'],a['bit_rate']))\n"
        "        print('ac3_format=%s'%a['format'])\n"
        "      else: print('audio=%d %s'%(a['track'],a['kind']))\n"
        "  elif k=='frame_rate': print('frame_rate=%.3f'%v)\n"
        "  elif k=='files':\n"
        "    for f in v: print('file=%s %d'%(f['name'],f['size']))\n"
        "  else: print('%s=%s'%(k,v))\n";
    // Kept in a file because standard input carries the report, and the script's own quotes then
    // need no shell quoting.
    const std::string script = test::temp_dir() + "/flatten.py";
    test::write_file(script, flatten);
    // args goes in as shell text, so callers quote the paths. A pipeline normally has the status
    // of its last command: 0 here says that Python could parse the report.
    const auto r = test::run_command(kestrel() + " info --json " + args + " | python3 " + script);
    EXPECT_EQ(r.status, 0) << args;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits, so a value such as a file name may contain more of them.
        const auto eq = line.find('=');
        // A key that comes again is appended after a bar: an AC-3 and a DTS stream give "1 AC-3
        // 2/0 192|1 DTS" under audio.
        std::string& v = out[line.substr(0, eq)];
        v += (v.empty() ? "" : "|") + line.substr(eq + 1);
    }
    return out;
}

// The csv=p=0 writer prints bare comma-separated values without section names. The options in what
// are left unquoted so that the shell splits them into words.
std::string probe(const std::string& input, const std::string& what) {
    return test::run_command("ffprobe -v error " + what + " -of csv=p=0 " + quoted(input)).out;
}

// The facts ffprobe reports for a fixture: the video's rate, aspect ratio and
// frame counts, and each audio stream as "track kind mode bit-rate".
struct Probed {
    std::string frame_rate, aspect_ratio;
    long long frames = 0, repeated_fields = 0, key_frames = 0;
    std::vector<std::string> audio;
};

Probed probe_fixture(const std::string& input) {
    Probed p;
    std::string rate = probe(input, "-select_streams v -show_entries stream=avg_frame_rate");
    // ffprobe gives the rate as a fraction: 30000/1001 becomes "29.970". The starting values make
    // empty output read as 0.000 instead of dividing by zero.
    double num = 0, den = 1;
    std::sscanf(rate.c_str(), "%lf/%lf", &num, &den);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", num / den);
    p.frame_rate = text;
    p.aspect_ratio = probe(input, "-select_streams v -show_entries stream=display_aspect_ratio");
    p.aspect_ratio = p.aspect_ratio.substr(0, p.aspect_ratio.find(','));
    std::istringstream frames(probe(input, "-select_streams v -show_entries frame=repeat_pict,key_frame"));
    std::string line;
    while (std::getline(frames, line)) {
        int key = 0, repeat = 0;
        // ffprobe prints the fields in its own order, key_frame first, whatever order was asked
        // for. Blank lines are skipped, and a row without a repeat value still counts as a frame.
        if (std::sscanf(line.c_str(), "%d,%d", &key, &repeat) < 1) continue;
        ++p.frames;
        p.key_frames += key;
        p.repeated_fields += repeat;
    }
    std::istringstream audio(
        probe(input, "-select_streams a -show_entries stream=id,codec_name,channel_layout,bit_rate"));
    while (std::getline(audio, line)) {
        // One byte more than the 31 characters the scan may store, for the terminating zero.
        char codec[32] = {}, layout[32] = {};
        unsigned id = 0;
        long bit_rate = 0;
        // codec_name,channel_layout,id,bit_rate in ffprobe's order.
        if (std::sscanf(line.c_str(), "%31[^,],%31[^,],0x%x,%ld", codec, layout, &id, &bit_rate) != 4) continue;
        const std::string c = codec;
        // Layouts other than these two give "?", so a fixture with more AC-3 channels needs its
        // mode added here.
        const std::string mode = std::string(layout) == "stereo" ? "2/0" : std::string(layout) == "mono" ? "1/0" : "?";
        // The track number is the stream id's distance from its codec's base, counted from 1: AC-3
        // id 0x81 is track 2. ffprobe's bit rate is in bits per second, so 192000 becomes 192.
        if (c == "ac3")
            p.audio.push_back(std::to_string(id - 0x80 + 1) + " AC-3 " + mode + " " + std::to_string(bit_rate / 1000));
        else if (c == "dts") p.audio.push_back(std::to_string(id - 0x88 + 1) + " DTS");
        else if (c == "pcm_dvd") p.audio.push_back(std::to_string(id - 0xA0 + 1) + " Linear PCM");
        else if (c == "mp2" || c == "mp3") p.audio.push_back(std::to_string(id - 0x1C0 + 1) + " MPEG Audio");
    }
    return p;
}

TEST(InfoCommandTest, JsonReportAgreesWithFfprobe) {
    test::require_tool("ffprobe");
    test::require_tool("python3");
    struct Case {
        std::string args;   // the inputs given
        // A bare path, unlike args, because probe() adds the quotes itself.
        std::string probe;  // what ffprobe reads for them
        const char* video_type;
        const char* frame_type;
        int files;
    };
    const std::string dir = test::temp_dir();
    // With --auto the command is given the first part and must report three files. ffprobe reads
    // one input, so the parts are joined byte for byte to give it the same stream.
    const std::string title = dir + "/title.vob";
    test::write_file(title,
                     test::read_file(test::fixture("title_1.VOB")) + test::read_file(test::fixture("title_2.VOB")) +
                         test::read_file(test::fixture("title_3.VOB")));
    const std::string f = std::string(KESTREL_FIXTURES) + "/";
    const std::string title_1 = f + "title_1.VOB", dvd = f + "dvd_nav.vob", pal = f + "pal.vob",
                      pulldown = f + "pulldown.vob", tiny = f + "tiny.m2v";
    const Case cases[] = {
        {quoted(dvd), dvd, "NTSC", "Progressive", 1},
        {quoted(pal), pal, "PAL", "Interlaced", 1},
        {quoted(pulldown), pulldown, "FILM", "Progressive", 1},
        {quoted(tiny), tiny, "NTSC", "Progressive", 1},
        {quoted(title_1) + " --auto", title, "NTSC", "Progressive", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Probed p = probe_fixture(c.probe);
        // Not const, because operator[] yields an empty string for a key the report lacks, which
        // then shows as an ordinary mismatch.
        auto r = json_report(c.args);
        EXPECT_EQ(r["frame_rate"], p.frame_rate);
        EXPECT_EQ(r["frame_rate_text"], p.frame_rate + " fps");
        EXPECT_EQ(r["aspect_ratio"], p.aspect_ratio);
        EXPECT_EQ(r["coded"], std::to_string(p.frames));
        EXPECT_EQ(r["pictures"], std::to_string(p.frames));  // frame pictures only
        // Relies on the fixtures having one key frame in each GOP.
        EXPECT_EQ(r["gops"], std::to_string(p.key_frames));
        // Each repeated field makes half an output picture more.
        EXPECT_EQ(r["playback"], std::to_string(p.frames + p.repeated_fields / 2));
        EXPECT_EQ(r["video_type"], c.video_type);
        EXPECT_EQ(r["frame_type"], c.frame_type);
        // Every audio stream met: in these the AC-3 stream came first and
        // took its track number.
        std::vector<std::string> audio, expected = p.audio;
        // Undoes the joining in json_report. With no audio the text is empty and the list stays
        // empty, as expected for a bare video stream.
        std::istringstream in(r["audio"]);
        for (std::string a; std::getline(in, a, '|');) audio.push_back(a);
        // Both lists are sorted because the report and ffprobe may name the streams in different
        // orders.
        std::sort(audio.begin(), audio.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(audio, expected);
        // After sorting, "1 AC-3 2/0 192" stands before "1 DTS". Dropping its first 7 characters
        // leaves "2/0 192", hence "DD 2/0 192"; this needs a one-digit track number.
        if (!expected.empty()) {
            EXPECT_EQ(r["ac3_format"], "DD " + expected[0].substr(7));
        }
        // Three names are joined by two bars, so the count is one more than the bars. Paths here
        // must not contain a bar.
        EXPECT_EQ(std::count(r["file"].begin(), r["file"].end(), '|') + 1, c.files);
    }
}

TEST(InfoCommandTest, TextReportShowsTheWindowsFields) {
    const auto r = test::run_command(kestrel() + " info " + quoted(test::fixture("dvd_nav.vob")));
    ASSERT_EQ(r.status, 0);
    // The newline ends the value, so 90 cannot match 900. Each line is searched for by itself;
    // their order is not checked.
    for (const char* line : {"Aspect Ratio:  4:3\n", "Frame Rate:    29.970 fps\n", "Video Type:    NTSC\n",
                             "Frame Type:    Progressive\n", "Coded #:       90\n", "Playback #:    90\n",
                             "Vob Cell ID:   1 1\n", "Audio:         Track 1: AC-3, DD 2/0 192\n",
                             "Audio:         Track 1: DTS, not captured (the track is AC-3)\n", "GOPs:          7\n",
                             "Pictures:      90\n", "(1177600 bytes)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    const auto es = test::run_command(kestrel() + " info " + quoted(test::fixture("tiny.m2v")));
    EXPECT_NE(es.out.find("Audio:         none\n"), std::string::npos) << es.out;
    EXPECT_EQ(es.out.find("Timestamp"), std::string::npos) << es.out;  // no audio time in a bare video stream
}

// Names with quotes, backslashes, control characters and bytes that are not
// UTF-8 still make valid JSON, and come back as they were where they are UTF-8.
TEST(InfoCommandTest, JsonEscapesTheFileNames) {
    test::require_tool("python3");
    const std::string dir = test::temp_dir();
    // A hex escape swallows every hex digit after it; the dot ends this one.
    const std::string name = dir + "/a \"quoted\" \\ name\t\xC3\xA9.m2v";
    test::write_file(name, test::read_file(test::fixture("tiny.m2v")));
    const auto r = json_report(quoted(name));
    EXPECT_EQ(r.at("file"), name + " 23558");
    const std::string odd = dir + "/latin\xE9.m2v";
    test::write_file(odd, test::read_file(test::fixture("tiny.m2v")));
    EXPECT_EQ(json_report(quoted(odd)).at("file"), dir + "/latin\xC3\xA9.m2v 23558");

    struct Case {
        std::string in, out;
    };
    // In a malformed sequence each byte gets an escape of its own. The 7F byte is escaped too,
    // though JSON would allow it raw.
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {std::string("\x01\n\x1F\x7F", 4), "\"\\u0001\\u000a\\u001f\\u007f\""},
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},                      // a whole sequence stays
        {"\xE2\x82", "\"\\u00e2\\u0082\""},                        // cut
        {"\xC0\xAF", "\"\\u00c0\\u00af\""},                        // overlong
        {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // a surrogate
        {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // beyond U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(InfoCommandTest, PlaybackCountsTheFieldAssembly) {
    struct Case {
        const char* name;
        // Bit 2 means top field first, bit 1 that the first field is repeated. The flags 2, 3, 0,
        // 1 thus give 2+3+2+3 = 10 fields of alternating parity, or 5 pictures, and the pulldown
        // case does this twice.
        std::vector<int> flags;  // field_flags of the frames in display order
        long long playback;
    };
    const Case cases[] = {
        {"3:2 pulldown", {2, 3, 0, 1, 2, 3, 0, 1}, 10},
        {"no repeats", {2, 2, 2, 2, 2}, 5},
        {"bottom first", {0, 0, 0}, 3},
        // A repeated field that meets a field of its own parity is lost.
        {"repeat on every frame", {3, 3, 3, 3}, 4},
        {"one repeat", {3, 2, 2}, 3},
        {"two repeats in turn", {3, 1}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InfoReport r;
        // The index is the frame's number in its run, and number 0 starts a run. The progressive
        // flag alternates, so last_progressive can match only if it follows the last frame: 8
        // frames end on 1, 5 frames on 0.
        for (std::size_t i = 0; i < c.flags.size(); ++i)
            count_playback(r, static_cast<int>(i), static_cast<int>(i % 2), c.flags[i]);
        EXPECT_EQ(r.playback, c.playback);
        EXPECT_EQ(r.coded, static_cast<long long>(c.flags.size()));
        EXPECT_EQ(r.last_progressive, static_cast<int>((c.flags.size() - 1) % 2));
        // A new run starts its count again.
        count_playback(r, 0, 1, 2);
        EXPECT_EQ(r.playback, 1);
        EXPECT_EQ(r.coded, 1);
    }
}

TEST(InfoCommandTest, UsageAndErrors) {
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/empty.m2v", "");
    const std::string tiny = quoted(test::fixture("tiny.m2v"));
    const std::string ac3 = quoted(test::fixture("audio/mono_48k.ac3"));
    struct Case {
        std::string args;
        // 2 for a wrong command line, 1 for an input that cannot be read or holds no video.
        int status;
        std::string message;  // the first line on standard error
    };
    const Case cases[] = {
        {"info", 2, "Usage: kestrel info INPUT... [--auto] [--json]"},
        {"info --frobnicate " + tiny, 2, "kestrel: info: unknown option --frobnicate"},
        {"info --auto " + tiny + " " + tiny, 2, "kestrel: info: --auto takes one input"},
        {"info /no/such/file.vob", 1, "kestrel: /no/such/file.vob: No such file or directory"},
        {"info " + tiny + " /no/such/file.vob", 1, "kestrel: /no/such/file.vob: No such file or directory"},
        {"info " + dir, 1, "kestrel: " + dir + ": Is a directory"},
        {"info " + dir + "/empty.m2v", 1, "kestrel: " + dir + "/empty.m2v: no MPEG-2 video found"},
        {"info " + ac3, 1, "kestrel: " + test::fixture("audio/mono_48k.ac3") + ": no MPEG-2 video found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The order of the redirections matters: standard error is first pointed at the pipe, then
        // standard output is discarded. The other way round both would vanish.
        const auto r = test::run_command(kestrel() + " " + c.args + " 2>&1 >/dev/null | head -n 1");
        EXPECT_EQ(r.out, c.message + "\n");
        // A second run, since the pipeline above ends with head's status. The echo hands the
        // command's own status back as text.
        const auto status = test::run_command(kestrel() + " " + c.args + " >/dev/null 2>&1; echo $?");
        EXPECT_EQ(status.out, std::to_string(c.status) + "\n");
    }
    // Every write to /dev/full fails for lack of space, so a report that could not be written must
    // end in an error and status 1.
    EXPECT_EQ(test::run_command(kestrel() + " info " + tiny + " 2>&1 >/dev/full; echo $?").out,
              "kestrel: standard output: No space left on device\n1\n");
    for (const char* help : {" info --help", " help info"}) {
        const auto r = test::run_command(kestrel() + help);
        EXPECT_EQ(r.status, 0);
        // Searching backwards from position 0 can match only at the start, so the usage line must
        // come first.
        EXPECT_EQ(r.out.rfind("Usage: kestrel info INPUT... [--auto] [--json]\n", 0), 0u) << help;
    }
    EXPECT_NE(test::run_command(kestrel() + " help").out.find("  info  "), std::string::npos);
}

}  // namespace

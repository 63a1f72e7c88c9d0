// The project file: what a Save Project run writes (against ffprobe's view of
// the fixtures, and byte for byte where the Part says so), the mends of the
// writer, and Load Project reading back what was written while refusing
// everything else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/project.h"
#include "engine/settings.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "output/colour.h"
#include "output/dialogs.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "support/streams.h"
#include "video/headers.h"
#include "video/picture.h"

namespace {

// ---------------------------------------------------------------------------
// The written file, taken apart by the test itself.

struct GopLine {
    int file = -1;
    std::int64_t sector = -1;
    std::vector<unsigned> values;
    bool final_line = false;
    std::string text;
};

struct Written {
    std::string header;  // up to and with the blank line after Location
    std::vector<GopLine> gops;
    std::string tail;  // what follows the GOP lines
};

Written take_apart(const std::string& text) {
    Written w;
    const std::size_t location = text.find("\nLocation=");
    const std::size_t end = location == std::string::npos ? std::string::npos : text.find("\n\n", location + 1);
    if (end == std::string::npos) {
        ADD_FAILURE() << "no header end in:\n" << text;
        return w;
    }
    w.header = text.substr(0, end + 2);
    std::size_t pos = end + 2;
    while (pos < text.size() && text.compare(pos, 2, "7 ") == 0) {
        const std::size_t nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        GopLine g;
        g.text = line;
        std::istringstream in(line.substr(2));
        std::string sector;
        in >> g.file >> sector;
        g.sector = std::stoll(sector, nullptr, 16);
        std::vector<std::string> rest;
        for (std::string v; in >> v;) rest.push_back(v);
        if (!rest.empty() && rest.back() == "9" && nl != std::string::npos) {
            // " 9" ends the last line; a value 9 cannot occur (0 ... 0x13).
            g.final_line = true;
            rest.pop_back();
        }
        for (const auto& v : rest) g.values.push_back(static_cast<unsigned>(std::stoul(v, nullptr, 16)));
        w.gops.push_back(g);
    }
    w.tail = text.substr(pos);
    return w;
}

std::string header_line(const std::string& header, const std::string& key) {
    const std::size_t at = header.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 1;
    return header.substr(from, header.find('\n', from) - from);
}

// ---------------------------------------------------------------------------
// ffprobe's and ffmpeg's view of a stream.

struct ProbeFrame {
    char type = '?';
    int top_field_first = 0;
    int repeat_pict = 0;
};

// The frames in display order.
std::vector<ProbeFrame> probe_frames(const std::string& path) {
    const auto r = test::run_command(
        "ffprobe -v error -select_streams v:0 -show_frames -show_entries "
        "frame=pict_type,top_field_first,repeat_pict -of flat '" +
        path + "'");
    std::map<int, ProbeFrame> frames;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // frames.frame.N.KEY=VALUE
        const std::string prefix = "frames.frame.";
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t dot = line.find('.', prefix.size());
        const std::size_t eq = line.find('=', dot);
        if (dot == std::string::npos || eq == std::string::npos) continue;
        const int n = std::stoi(line.substr(prefix.size(), dot - prefix.size()));
        const std::string key = line.substr(dot + 1, eq - dot - 1), value = line.substr(eq + 1);
        if (key == "pict_type") frames[n].type = value.size() > 1 ? value[1] : '?';
        if (key == "top_field_first") frames[n].top_field_first = std::stoi(value);
        if (key == "repeat_pict") frames[n].repeat_pict = std::stoi(value);
    }
    std::vector<ProbeFrame> out;
    for (const auto& [n, f] : frames) out.push_back(f);
    return out;
}

struct ProbePacket {
    std::int64_t pos = 0;
    bool key = false;
};

// The video packets (one per picture) in coded order.
std::vector<ProbePacket> probe_packets(const std::string& path) {
    const auto r = test::run_command(
        "ffprobe -v error -select_streams v:0 -show_packets -show_entries packet=pos,flags -of csv=p=0 '" + path + "'");
    std::vector<ProbePacket> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        // The parser's last packet can come without a position ("N/A").
        const std::string pos = line.substr(0, comma);
        out.push_back({pos == "N/A" ? -1 : std::stoll(pos), line.find('K', comma) != std::string::npos});
    }
    return out;
}

// closed_gop of every GOP header, in stream order, as ffmpeg's trace_headers
// filter reads it.
std::vector<int> probe_closed_gops(const std::string& path) {
    const auto r = test::run_command("ffmpeg -hide_banner -nostdin -v verbose -i '" + path +
                                     "' -map 0:v:0 -c:v copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<int> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.find(" closed_gop ") == std::string::npos) continue;
        out.push_back(line.back() == '1' ? 1 : 0);
    }
    return out;
}

// (tff << 1) | rff, as the project writes it, of a frame ffprobe reports:
// repeat_pict counts the repeated field of a frame with repeat_first_field.
unsigned field_flags_of(const ProbeFrame& f) {
    return static_cast<unsigned>(f.top_field_first << 1 | (f.repeat_pict != 0 ? 1 : 0));
}

// The FILM percentage of the Part's pattern bookkeeping over the frames in
// display order: each after the first continues the 3:2 sequence or not.
std::string film_percentage(const std::vector<ProbeFrame>& frames) {
    int in = 0, out = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (field_flags_of(frames[i]) == (field_flags_of(frames[i - 1]) + 1) % 4) ++in;
        else ++out;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", in + out ? in * 100.0 / (in + out) : 0.0);
    return buffer;
}

// ---------------------------------------------------------------------------

class ProjectTest : public test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        dir = test::temp_dir();
        platform::clear_recorded_message_boxes();
    }

    // A Save Project run of the open set, driven as the front end does; the
    // file's text.
    std::string save(const std::string& base, int variant) {
        EXPECT_TRUE(open_project_file(base, variant)) << std::strerror(errno);
        start_waiting_run(RangeRun::save_project);
        wait_for_worker();
        EXPECT_EQ(project.file, nullptr);
        return test::read_file(base + ".ksp");
    }

    // The file and sector in it of a byte position of the set.
    FileSector file_sector_of(std::int64_t pos) const {
        int f = 0;
        while (f + 1 < file_set.count && pos >= size_before(f + 1)) ++f;
        return FileSector{f, (pos - size_before(f)) / SECTOR_SIZE};
    }

    std::string dir;
};

struct OracleCase {
    const char* first_file;
    int auto_increment;
    const char* frame_rate;
};

// Every GOP line against ffprobe: one line per key frame, at the key
// frame's file and sector; as many values as the GOP has pictures; their
// field flags those of ffprobe's frames in display order, the bit 0x10 on
// each but the B pictures before the I picture of an open GOP (closed_gop
// as ffmpeg's trace_headers reads it). The record's sector is the read
// position / 2048 - 2: the reader has read the sector holding the picture
// header, and perhaps the next one, so the sector is the header's or the
// one before it; the header lies in the key frame's sector (ffprobe gives
// where its packet, or its sequence header, starts) or the next. Hence the
// key frame's sector, one sector either way.
TEST_F(ProjectTest, GopLinesMatchFfprobesKeyFramesAndFrames) {
    test::require_tool("ffprobe");
    test::require_tool("ffmpeg");
    const OracleCase cases[] = {{"es_ntsc.m2v", 0, "29970"},  {"pal.vob", 0, "25000"},     {"pulldown.m2v", 0, "29970"},
                                {"pulldown.vob", 0, "29970"}, {"dvd_nav.vob", 0, "29970"}, {"tiny.m2v", 0, "29970"},
                                {"title_1.VOB", 1, "29970"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_file);
        open_set(test::fixture(c.first_file), c.auto_increment);
        // ffprobe reads the set as one stream.
        std::string whole;
        for (int i = 0; i < file_set.count; ++i) whole += test::read_file(file_set.names[i]);
        const std::string probed =
            dir + "/whole" + std::string(c.first_file).substr(std::string(c.first_file).rfind('.'));
        test::write_file(probed, whole);
        const auto packets = probe_packets(probed);
        const auto frames = probe_frames(probed);
        const auto closed = probe_closed_gops(probed);

        const Written w = take_apart(save(dir + "/oracle", PROJECT_VARIANT_CURRENT));
        // One GOP per key frame, each with its packets up to the next key frame.
        std::vector<std::int64_t> key_pos;
        std::vector<std::size_t> gop_size;
        for (const auto& p : packets) {
            if (p.key) {
                key_pos.push_back(p.pos);
                gop_size.push_back(0);
            }
            if (!gop_size.empty()) ++gop_size.back();
        }
        ASSERT_EQ(w.gops.size(), key_pos.size());
        ASSERT_EQ(closed.size(), key_pos.size());
        std::size_t frame = 0;
        for (std::size_t g = 0; g < w.gops.size(); ++g) {
            SCOPED_TRACE("GOP " + std::to_string(g) + ": " + w.gops[g].text);
            const GopLine& line = w.gops[g];
            const FileSector key = file_sector_of(key_pos[g]);
            EXPECT_EQ(line.file, key.file);
            EXPECT_GE(line.sector, key.sector - 1);
            EXPECT_LE(line.sector, key.sector + 1);
            EXPECT_EQ(line.final_line, g + 1 == w.gops.size());
            ASSERT_EQ(line.values.size(), gop_size[g]);
            ASSERT_LE(frame + line.values.size(), frames.size());
            // In display order the GOP's B pictures that precede its I picture come first.
            std::size_t leading_b = 0;
            while (leading_b < line.values.size() && frames[frame + leading_b].type == 'B') ++leading_b;
            ASSERT_LT(leading_b, line.values.size());
            EXPECT_EQ(frames[frame + leading_b].type, 'I');
            for (std::size_t i = 0; i < line.values.size(); ++i, ++frame) {
                SCOPED_TRACE("picture " + std::to_string(i));
                EXPECT_EQ(line.values[i] & 0xF, field_flags_of(frames[frame]));
                const bool needs_gop_before = i < leading_b && !closed[g];
                EXPECT_EQ((line.values[i] & 0x10) != 0, !needs_gop_before);
                EXPECT_EQ(line.values[i] & ~0x13u, 0u);
            }
        }
        EXPECT_EQ(frame, frames.size());
        EXPECT_EQ(header_line(w.header, "Frame_Rate"), std::string("Frame_Rate=") + c.frame_rate);
        const int last = file_set.count - 1;
        char location[64];
        std::snprintf(location, sizeof location, "Location=0,0,%d,%X", last,
                      static_cast<unsigned>(file_set.sizes[last] / SECTOR_SIZE));
        EXPECT_EQ(header_line(w.header, "Location"), location);
        EXPECT_EQ(w.tail, "\nFINISHED  " + film_percentage(frames) + "% FILM\n");
        EXPECT_EQ(project.gop_lines, static_cast<long long>(w.gops.size()));
        EXPECT_EQ(project.pictures, static_cast<long long>(frames.size()));
        EXPECT_TRUE(project.ended);
        EXPECT_FALSE(project.interrupted);
        EXPECT_FALSE(project.write_failed);
    }
}

// Forced FILM: the output frame rate is 0.8 of the stream's.
TEST_F(ProjectTest, ForcedFilmWritesTheFilmFrameRate) {
    open_set(test::fixture("pulldown.m2v"));
    settings.Field_Operation = 1;
    const Written w = take_apart(save(dir + "/film", PROJECT_VARIANT_CURRENT));
    EXPECT_EQ(header_line(w.header, "Frame_Rate"), "Frame_Rate=23976");
    EXPECT_EQ(header_line(w.header, "Field_Operation"), "Field_Operation=1 (0:None 1:ForcedFILM 2:SwapOrder)");
}

// Two streams as one set: the 3:2 film of pulldown.m2v and the plain video
// of es_ntsc.m2v, so the FILM percentage is neither 0 nor 100.
TEST_F(ProjectTest, TheFilmPercentageIsThatOfFfprobesFieldFlags) {
    test::require_tool("ffprobe");
    test::write_file(dir + "/mix_1.m2v", test::read_file(test::fixture("pulldown.m2v")));
    test::write_file(dir + "/mix_2.m2v", test::read_file(test::fixture("es_ntsc.m2v")));
    test::write_file(dir + "/mix.m2v", test::read_file(dir + "/mix_1.m2v") + test::read_file(dir + "/mix_2.m2v"));
    open_set(dir + "/mix_1.m2v", 1);
    ASSERT_EQ(file_set.count, 2);
    const Written w = take_apart(save(dir + "/mix", PROJECT_VARIANT_CURRENT));
    const auto frames = probe_frames(dir + "/mix.m2v");
    ASSERT_EQ(frames.size(), 72u + 105u);
    const std::string film = film_percentage(frames);
    EXPECT_NE(film, "0.00");
    EXPECT_NE(film, "100.00");
    EXPECT_EQ(w.tail, "\nFINISHED  " + film + "% FILM\n");
}

// A door that stops the run at its nth I picture header, as the Stop
// command would from the window.
class StoppingDoor : public test::TestDoor {
public:
    std::atomic<int> i_pictures{0};
    int stop_at = 0;
    void slider_position(int value) override {
        TestDoor::slider_position(value);
        if (++i_pictures == stop_at) raise_stop_flag();
    }
};

TEST_F(ProjectTest, AStoppedRunEndsInterruptedAfterTheLinesItReached) {
    for (int variant : {PROJECT_VARIANT_CURRENT, PROJECT_VARIANT_1_76}) {
        SCOPED_TRACE(variant);
        fresh_engine();
        open_set(test::fixture("es_ntsc.m2v"));
        const Written whole = take_apart(save(dir + "/whole", variant));
        ASSERT_EQ(whole.gops.size(), 8u);

        StoppingDoor stopping;
        stopping.stop_at = 3;
        open_host_door(&stopping);
        const Written stopped = take_apart(save(dir + "/stopped", variant));
        open_host_door(&door);
        EXPECT_EQ(run.decode_status, STATUS_STOPPED);
        EXPECT_TRUE(project.interrupted);
        EXPECT_EQ(stopped.header, whole.header);
        // The stop is seen after the picture it came with: the third GOP's I
        // picture is its last line, alone.
        ASSERT_EQ(stopped.gops.size(), 3u);
        EXPECT_EQ(stopped.gops[0].text, whole.gops[0].text);
        EXPECT_EQ(stopped.gops[1].text, whole.gops[1].text);
        EXPECT_EQ(stopped.gops[2].file, whole.gops[2].file);
        EXPECT_EQ(stopped.gops[2].sector, whole.gops[2].sector);
        EXPECT_TRUE(stopped.gops[2].final_line);
        ASSERT_EQ(stopped.gops[2].values.size(), 1u);
        EXPECT_EQ(stopped.gops[2].values[0], variant == PROJECT_VARIANT_CURRENT ? 0x10u : 0u);
        EXPECT_EQ(stopped.tail, variant == PROJECT_VARIANT_CURRENT ? "\nINTERRUPTED  0.00% FILM\n" : "\nINTERRUPTED\n");
    }
}

// ---------------------------------------------------------------------------
// GOP lines from lists, as tables.

struct GopCase {
    const char* name;
    int variant;
    std::vector<GopEntry> entries;  // sector_low, type, field_flags, closed_gop
    int file;
    int final_line;
    const char* line;
};

TEST_F(ProjectTest, GopLinesOfListsAsTheTableSays) {
    constexpr int I = I_PICTURE, P = P_PICTURE, B = B_PICTURE;
    const GopCase cases[] = {
        // The Part's example: an open GOP I B B P B B, field flags 2, at sector 0x1A2B.
        {"open GOP of the Part",
         0,
         {{0x1A2B, I, 2, 0},
          {0x1A2B, B, 2, 0},
          {0x1A2B, B, 2, 0},
          {0x1A2B, P, 2, 0},
          {0x1A2B, B, 2, 0},
          {0x1A2B, B, 2, 0}},
         0,
         0,
         "7 0 1A2B 2 2 12 12 12 12\n"},
        // A closed GOP I B B P: the B pictures need nothing before, so have the bit.
        {"closed GOP", 0, {{5, I, 0, 1}, {5, B, 1, 1}, {5, B, 2, 1}, {5, P, 3, 1}}, 0, 0, "7 0 5 11 12 10 13\n"},
        // Open: the B pictures after the first P have the bit.
        {"open GOP, B after P",
         0,
         {{7, I, 3, 0}, {7, B, 0, 0}, {7, P, 1, 0}, {7, B, 2, 0}, {7, P, 3, 0}, {7, B, 0, 0}},
         2,
         0,
         "7 2 7 0 13 12 11 10 13\n"},
        // Variant 1: the bare field flags, every value 0 ... 3.
        {"variant 1 digits",
         1,
         {{0xFF, I, 0, 0}, {0xFF, B, 1, 0}, {0xFF, B, 2, 0}, {0xFF, P, 3, 0}, {0xFF, B, 1, 0}},
         1,
         0,
         "7 1 FF 1 2 0 1 3\n"},
        {"the last line", 1, {{0x10, I, 2, 1}, {0x10, P, 2, 1}}, 0, 1, "7 0 10 2 2 9\n"},
        {"an I picture alone, last", 0, {{0xABC, I, 3, 0}}, 3, 1, "7 3 ABC 13 9\n"},
        // The low 32 bits of the sector, in capitals.
        {"sector in capitals", 0, {{-1, I, 0, 1}}, 0, 0, "7 0 FFFFFFFF 10\n"},
        // A second I picture in one list (the bookkeeping begins a line at
        // each, so this cannot come from a run): each gets its value.
        {"second I", 0, {{1, I, 0, 0}, {1, B, 1, 0}, {1, I, 2, 0}, {1, B, 3, 0}}, 0, 0, "7 0 1 1 10 13 12\n"},
        // A picture of another type shifts like a reference picture.
        {"type 4", 0, {{1, I, 0, 0}, {1, 4, 1, 0}, {1, B, 2, 0}}, 0, 0, "7 0 1 10 12 11\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open_project_file(dir + "/lines", c.variant));
        for (std::size_t i = 0; i < c.entries.size(); ++i) gop_entries.entries[i] = c.entries[i];
        gop_entries.count = static_cast<int>(c.entries.size());
        gop_entries.file_index = c.file;
        write_gop_line(c.final_line);
        EXPECT_EQ(gop_entries.count, 0);
        close_project_file();
        EXPECT_EQ(test::read_file(dir + "/lines.ksp"), c.line);
    }
}

TEST_F(ProjectTest, WithoutAFileTheLinesAreCountedAndTheListEmptied) {
    open_set(test::fixture("es_ntsc.m2v"));
    // A save run without a project file (kestrel info's indexing run).
    start_waiting_run(RangeRun::save_project);
    wait_for_worker();
    EXPECT_EQ(project.gop_lines, 8);
    EXPECT_EQ(project.pictures, 105);
    EXPECT_EQ(gop_entries.count, 0);
    EXPECT_TRUE(project.ended);
    EXPECT_EQ(run.project_saving, 0);
}

TEST_F(ProjectTest, VariantOneWritesPlainLinesAndDigitsAndEndsInALineFeed) {
    open_set(test::fixture("pulldown.m2v"));
    const std::string text = save(dir + "/plain", PROJECT_VARIANT_1_76);
    const std::string path = test::fixture("pulldown.m2v");
    const std::string head = "KestrelMFCProjectFile\n1\n" + std::to_string(path.size()) + " " + path +
        "\n\nStream_Type=0,0,0\niDCT_Algorithm=1\nYUVRGB_Scale=1\nLuminance=128,0\nPicture_Size=0,0,0,0,0,0\n"
        "Field_Operation=0\nFrame_Rate=29970\nLocation=0,0,0,7D\n\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const Written w = take_apart(text);
    ASSERT_FALSE(w.gops.empty());
    for (const auto& g : w.gops)
        for (unsigned v : g.values) EXPECT_LE(v, 3u) << g.text;
    EXPECT_EQ(w.tail, "\nFINISHED\n");
}

TEST_F(ProjectTest, TheSettingsLinesFollowTheFiltersAndSettings) {
    open_set(test::fixture("es_ntsc.m2v"));
    settings.iDCT_Algorithm = 4;
    settings.YUVRGB_Scale = 0;
    settings.Field_Operation = 2;
    luminance_move_gamma(256 - 40);
    luminance_move_offset(256 + 12);
    luminance_set_on(1);
    clip_set_values(8, 16, 2, 6, 24, 16);
    clip_set_on(1);
    const std::string v0 = take_apart(save(dir + "/v0", PROJECT_VARIANT_CURRENT)).header;
    EXPECT_NE(v0.find("\niDCT_Algorithm=4 (1:MMX 2:SSEMMX 3:FPU 4:REF 5:SSE2MMX)\n"
                      "YUVRGB_Scale=0 (0:TVScale 1:PCScale)\n"
                      "Luminance_Filter=-40,12 (Gamma, Offset)\n"
                      "Picture_Size=8,16,2,6,24,16 (ClipLeft, ClipRight, ClipTop, ClipBottom)\n"
                      "Aspect_Ratio=4:3\n"
                      "Field_Operation=2 (0:None 1:ForcedFILM 2:SwapOrder)\n"
                      "Frame_Rate=29970\n"),
              std::string::npos)
        << v0;
    const std::string v1 = take_apart(save(dir + "/v1", PROJECT_VARIANT_1_76)).header;
    EXPECT_NE(v1.find("\niDCT_Algorithm=4\nYUVRGB_Scale=0\nLuminance=88,12\nPicture_Size=8,16,2,6,24,16\n"
                      "Field_Operation=2\nFrame_Rate=29970\n"),
              std::string::npos)
        << v1;
    // Filters off: their zero lines, whatever the values.
    luminance_set_on(0);
    clip_set_on(0);
    const std::string off = take_apart(save(dir + "/off", PROJECT_VARIANT_1_76)).header;
    EXPECT_NE(off.find("\nLuminance=128,0\nPicture_Size=0,0,0,0,0,0\n"), std::string::npos) << off;
    const std::string off0 = take_apart(save(dir + "/off0", PROJECT_VARIANT_CURRENT)).header;
    EXPECT_NE(off0.find("\nLuminance_Filter=0,0 (Gamma, Offset)\n"
                        "Picture_Size=0,0,0,0,0,0 (ClipLeft, ClipRight, ClipTop, ClipBottom)\n"),
              std::string::npos)
        << off0;
}

TEST_F(ProjectTest, AFortyCharacterPathIsWrittenAsFortyASpaceAndThePath) {
    std::string path = dir + "/";
    path += std::string(40 - path.size() - 4, 'a') + ".m2v";
    ASSERT_EQ(path.size(), 40u);
    test::write_file(path, test::read_file(test::fixture("tiny.m2v")));
    open_set(path);
    const std::string text = save(dir + "/forty", PROJECT_VARIANT_CURRENT);
    EXPECT_EQ(text.substr(0, 25 + 44), "KestrelMFCProjectFile\n1\n40 " + path + "\n\n");
}

TEST_F(ProjectTest, WithoutMarksTheProjectCoversTheWholeSet) {
    struct Case {
        const char* file;
        int auto_increment;
        const char* location;
    } cases[] = {
        {"title_1.VOB", 1, "Location=0,0,2,70"},   // title_3.VOB: 230 424 bytes, 112 whole sectors
        {"tiny.m2v", 0, "Location=0,0,0,B"},       // 23 558 bytes: 11 whole sectors
        {"dvd_nav.vob", 0, "Location=0,0,0,23F"},  // 575 sectors
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        open_set(test::fixture(c.file), c.auto_increment);
        const Written w = take_apart(save(dir + "/whole", PROJECT_VARIANT_1_76));
        EXPECT_EQ(header_line(w.header, "Location"), c.location);
        ASSERT_FALSE(w.gops.empty());
        EXPECT_EQ(w.gops[0].file, 0);
        EXPECT_EQ(w.gops.back().file, file_set.count - 1);
    }
}

// ---------------------------------------------------------------------------
// The mends.

// The last line names the file of its own I picture, not that of the
// reference picture before it (which, with no P picture after the last
// I picture, is the previous GOP's, in the previous file).
TEST_F(ProjectTest, TheLastLineNamesTheFileOfItsOwnIPicture) {
    // tiny.m2v codes I P B B | I B B | I B B; its last I picture starts in
    // sector 7. Cut at sector 6, the last GOP lies in the second file.
    const std::string tiny = test::read_file(test::fixture("tiny.m2v"));
    test::write_file(dir + "/cut_1.m2v", tiny.substr(0, 6 * SECTOR_SIZE));
    test::write_file(dir + "/cut_2.m2v", tiny.substr(6 * SECTOR_SIZE));
    open_set(dir + "/cut_1.m2v", 1);
    ASSERT_EQ(file_set.count, 2);
    const Written w = take_apart(save(dir + "/cut", PROJECT_VARIANT_CURRENT));
    ASSERT_EQ(w.gops.size(), 3u);
    EXPECT_EQ(w.gops[1].file, 0);
    EXPECT_EQ(w.gops[2].file, 1);
    EXPECT_EQ(w.gops[2].text.substr(0, 6), "7 1 0 ");
    EXPECT_TRUE(w.gops[2].final_line);
    // The reference picture before the last I picture was the previous GOP's.
    EXPECT_EQ(records.previous_reference.file_index, 0);
}

// A stream of one GOP: an I picture of 32 x 32 samples and `p_pictures` P
// pictures, none of them with coded blocks.
std::string long_gop_stream(int p_pictures) {
    using namespace test::streams;
    BitWriter w;
    sequence(w, 32, 32, 1, 4);
    gop_header(w, 1);
    picture_header(w, I_PICTURE);
    CodingExtension intra;
    picture_coding_extension(w, intra);
    for (int row = 0; row < 2; ++row) {
        slice_header(w, row);
        intra_macroblock(w, 16);
        intra_macroblock(w, 0);
    }
    CodingExtension predicted;
    predicted.f_code = {1, 1, 15, 15};
    for (int i = 0; i < p_pictures; ++i) {
        picture_header(w, P_PICTURE, (i + 1) & 1023);
        picture_coding_extension(w, predicted);
        for (int row = 0; row < 2; ++row) {
            slice_header(w, row);
            forward_macroblock(w, 0, 0, 0);
            forward_macroblock(w, 0, 0, 0);
        }
    }
    return finish_elementary_stream(w);
}

TEST_F(ProjectTest, A500thPictureInAGopEndsTheProcessWithTheProjectWhole) {
    test::write_file(dir + "/long.m2v", long_gop_stream(520));
    const std::string base = dir + "/long";
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Nothing of the test's process goes on here: the save run ends it.
        open_set(dir + "/long.m2v");
        if (file_set.count != 1 || !open_project_file(base, PROJECT_VARIANT_CURRENT)) _exit(3);
        start_waiting_run(RangeRun::save_project);
        wait_for_worker();
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = test::read_file(base + ".ksp");
    const Written w = take_apart(text);
    ASSERT_EQ(w.gops.size(), 1u);
    EXPECT_TRUE(w.gops[0].final_line);
    EXPECT_EQ(w.gops[0].values.size(), 499u);
    EXPECT_EQ(w.tail, "\nINTERRUPTED  0.00% FILM\n");
    // And it loads.
    ProjectFile loaded;
    EXPECT_TRUE(load_project(base + ".ksp", &loaded));
    EXPECT_EQ(file_set.count, 1);
}

// The undefined cases, decided.
TEST_F(ProjectTest, ARunThatRecordsNoPictureWritesNoGopLine) {
    open_set(test::fixture("es_ntsc.m2v"));
    // Mark out two sectors after mark in: the run ends at its first I
    // picture's header (status 97) before recording it.
    run.mark_in = FileSector{0, 106};
    run.mark_out = FileSector{0, 108};
    const std::string text = save(dir + "/none", PROJECT_VARIANT_CURRENT);
    EXPECT_EQ(run.decode_status, STATUS_END_OF_RANGE);
    const Written w = take_apart(text);
    EXPECT_TRUE(w.gops.empty());
    // Both counts 0: 0.00%.
    EXPECT_EQ(w.tail, "\nFINISHED  0.00% FILM\n");
    EXPECT_EQ(project.gop_lines, 0);
    // Still a project: it loads, with its range.
    ProjectFile loaded;
    ASSERT_TRUE(load_project(dir + "/none.ksp", &loaded));
    EXPECT_EQ(loaded.mark_in.sector, 106);
    EXPECT_EQ(loaded.mark_out.sector, 108);
}

TEST_F(ProjectTest, EachIPictureBeginsALineSoNoLineHoldsTwo) {
    ASSERT_TRUE(open_project_file(dir + "/two", PROJECT_VARIANT_CURRENT));
    write_project_header();
    run.project_saving = 1;
    video.picture_structure = FRAME_PICTURE;
    const int types[] = {I_PICTURE, B_PICTURE, I_PICTURE, I_PICTURE, P_PICTURE};
    int file = 0;
    for (int type : types) {
        video.picture_coding_type = type;
        records.current.type = type;
        if (type == I_PICTURE) {
            records.current.file_index = file;
            records.current.sector = 10 * ++file;
        }
        records.current.field_flags = 2;
        picture_bookkeeping();
        ++decoder.decoded_frame_count;
    }
    write_project_end();
    close_project_file();
    run.project_saving = 0;
    const Written w = take_apart(test::read_file(dir + "/two.ksp"));
    ASSERT_EQ(w.gops.size(), 3u);
    EXPECT_EQ(w.gops[0].text, "7 0 A 2 12");
    EXPECT_EQ(w.gops[1].text, "7 1 14 12");
    EXPECT_EQ(w.gops[2].text, "7 2 1E 12 12 9");
    EXPECT_EQ(w.tail, "\nFINISHED  0.00% FILM\n");
}

TEST_F(ProjectTest, TheBaseNameMustLeaveRoomForEveryDerivedName) {
    const std::string longest = dir + "/" + std::string(MAX_PROJECT_BASE_LENGTH - dir.size() - 1, 'b');
    ASSERT_EQ(longest.size(), MAX_PROJECT_BASE_LENGTH);
    EXPECT_TRUE(open_project_file(longest, PROJECT_VARIANT_CURRENT));
    EXPECT_EQ(project.path, longest + ".ksp");
    close_project_file();
    errno = 0;
    EXPECT_FALSE(open_project_file(longest + "b", PROJECT_VARIANT_CURRENT));
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_FALSE(open_project_file("", PROJECT_VARIANT_CURRENT));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(open_project_file(dir + "/v", 2));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(open_project_file(dir + "/missing/p", PROJECT_VARIANT_CURRENT));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(project.file, nullptr);
}

TEST_F(ProjectTest, AnInputNameWithALineFeedIsRefusedAsItCouldNotBeReadBack) {
    const std::string odd = dir + "/odd\nname.m2v";
    test::write_file(odd, test::read_file(test::fixture("tiny.m2v")));
    open_set(odd);
    ASSERT_EQ(file_set.count, 1);
    errno = 0;
    EXPECT_FALSE(open_project_file(dir + "/odd", PROJECT_VARIANT_CURRENT));
    EXPECT_EQ(errno, EINVAL);
}

// A project file opened for the next Save Project while the last run ends
// is not that run's: its end leaves it open.
TEST_F(ProjectTest, TheEndOfARunThatIsNotSavingLeavesAnOpenedProjectFileOpen) {
    open_set(test::fixture("tiny.m2v"));
    ASSERT_TRUE(open_project_file(dir + "/next", PROJECT_VARIANT_1_76));
    start_step_run(MODE_STEP_FORWARD);
    wait_for_worker();
    start_waiting_run(RangeRun::preview);
    wait_for_worker();
    ASSERT_NE(project.file, nullptr);
    start_waiting_run(RangeRun::save_project);
    wait_for_worker();
    EXPECT_EQ(project.file, nullptr);
    EXPECT_EQ(take_apart(test::read_file(dir + "/next.ksp")).tail, "\nFINISHED\n");
}

// ---------------------------------------------------------------------------
// Damage in the input stays in its GOPs.

TEST_F(ProjectTest, DamageLeavesTheLinesOfTheUntouchedGopsAsTheyWere) {
    struct Case {
        const char* file;
        std::int64_t first_sector;
        int sectors;
    } cases[] = {{"es_ntsc.m2v", 160, 3}, {"pal.vob", 110, 4}, {"dvd_nav.vob", 300, 5}, {"pulldown.vob", 50, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(seed);
            fresh_engine();
            open_set(test::fixture(c.file));
            const Written intact = take_apart(save(dir + "/intact", PROJECT_VARIANT_CURRENT));
            std::string bytes = test::read_file(test::fixture(c.file));
            const std::size_t from = static_cast<std::size_t>(c.first_sector) * SECTOR_SIZE;
            const std::string garbage =
                test::streams::random_bytes(static_cast<std::size_t>(c.sectors) * SECTOR_SIZE, seed);
            bytes.replace(from, garbage.size(), garbage);
            const std::string copy = dir + "/damaged" + std::string(c.file).substr(std::string(c.file).rfind('.'));
            test::write_file(copy, bytes);
            fresh_engine();
            open_set(copy);
            const Written damaged = take_apart(save(dir + "/damaged", PROJECT_VARIANT_CURRENT));
            // A GOP is untouched when it lies wholly before the damage (its
            // next GOP's I picture too, where its line ends) or wholly after it.
            const std::int64_t first = c.first_sector, last = c.first_sector + c.sectors - 1;
            std::vector<std::string> expected_before, expected_after;
            for (std::size_t g = 0; g < intact.gops.size(); ++g) {
                const std::int64_t begin = intact.gops[g].sector;
                const std::int64_t end = g + 1 < intact.gops.size() ? intact.gops[g + 1].sector + 2 : INT64_MAX;
                if (end < first) expected_before.push_back(intact.gops[g].text);
                if (begin > last + 1) expected_after.push_back(intact.gops[g].text);
            }
            ASSERT_FALSE(expected_before.empty());
            ASSERT_FALSE(expected_after.empty());
            ASSERT_GE(damaged.gops.size(), expected_before.size() + expected_after.size());
            for (std::size_t i = 0; i < expected_before.size(); ++i)
                EXPECT_EQ(damaged.gops[i].text, expected_before[i]);
            const std::size_t offset = damaged.gops.size() - expected_after.size();
            for (std::size_t i = 0; i < expected_after.size(); ++i)
                EXPECT_EQ(damaged.gops[offset + i].text, expected_after[i]);
            EXPECT_EQ(damaged.header.substr(damaged.header.find("\n\nStream_Type")),
                      intact.header.substr(intact.header.find("\n\nStream_Type")));
            EXPECT_EQ(damaged.tail.substr(0, 10), "\nFINISHED ");
        }
    }
}

// ---------------------------------------------------------------------------
// Reading back.

// Saves with settings and filters off their defaults and marks inside a
// three-file set, loads it back, and saves again: the same file.
TEST_F(ProjectTest, EverySavedProjectLoadsBackWithItsFilesSettingsAndRange) {
    for (int variant : {PROJECT_VARIANT_CURRENT, PROJECT_VARIANT_1_76}) {
        SCOPED_TRACE(variant);
        fresh_engine();
        platform::clear_recorded_message_boxes();
        open_set(test::fixture("title_1.VOB"), 1);
        ASSERT_EQ(file_set.count, 3);
        const std::vector<std::string> names(file_set.names.begin(), file_set.names.begin() + 3);
        seek_to_sector(60);  // file 0
        ASSERT_TRUE(set_mark_in());
        seek_to_sector(112 + 103 + 60);  // file 2
        ASSERT_TRUE(set_mark_out());
        const FileSector in = run.mark_in, out = run.mark_out;
        ASSERT_EQ(in.file, 0);
        ASSERT_EQ(out.file, 2);
        settings.iDCT_Algorithm = 3;
        settings.YUVRGB_Scale = 0;
        settings.Field_Operation = 2;
        luminance_move_gamma(256 + 77);
        luminance_move_offset(256 - 5);
        luminance_set_on(1);
        clip_set_values(10, 6, 4, 12, 32, 8);
        clip_set_on(1);
        const std::string first = save(dir + "/round", variant);
        ASSERT_FALSE(first.empty());

        // Another set and defaults in between.
        fresh_engine();
        open_set(test::fixture("tiny.m2v"));
        ProjectFile loaded;
        ASSERT_TRUE(load_project(dir + "/round.ksp", &loaded));
        EXPECT_TRUE(platform::recorded_message_boxes().empty());
        EXPECT_EQ(loaded.files, names);
        EXPECT_EQ(loaded.variant, variant);
        EXPECT_EQ(loaded.stream_type, 1);
        EXPECT_TRUE(loaded.has_idct && loaded.has_scale && loaded.has_luminance && loaded.has_picture_size &&
                    loaded.has_field_operation && loaded.has_location);
        EXPECT_EQ(loaded.idct, 3);
        EXPECT_EQ(loaded.yuvrgb_scale, 0);
        EXPECT_EQ(loaded.field_operation, 2);
        EXPECT_EQ(loaded.gamma, 77);
        EXPECT_EQ(loaded.offset, -5);
        EXPECT_EQ(loaded.picture_size, (std::array<int, 6>{10, 6, 4, 12, 32, 8}));
        EXPECT_EQ(loaded.frame_rate, 29970);
        EXPECT_EQ(loaded.mark_in.file, in.file);
        EXPECT_EQ(loaded.mark_in.sector, in.sector);
        EXPECT_EQ(loaded.mark_out.file, out.file);
        EXPECT_EQ(loaded.mark_out.sector, out.sector);
        // The set, its stream type and the filters are the engine's now.
        EXPECT_EQ(file_set.count, 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(file_set.names[i], names[i]);
        EXPECT_EQ(bits.program_stream, 1);
        EXPECT_FALSE(stores.exist);
        EXPECT_EQ(filters.luma_on, 1);
        EXPECT_EQ(filters.gamma, 77);
        EXPECT_EQ(filters.offset, -5);
        EXPECT_EQ(filters.clip_on, 1);
        EXPECT_EQ(filters.left, 10);
        EXPECT_EQ(filters.height_reduction, 8);

        // The front end applies the settings, then the first run starts.
        settings.iDCT_Algorithm = loaded.idct;
        settings.YUVRGB_Scale = loaded.yuvrgb_scale;
        settings.Field_Operation = loaded.field_operation;
        start_loaded_project(loaded);
        wait_for_worker();
        EXPECT_EQ(run.decode_status, STATUS_OK);
        EXPECT_EQ(run.mark_in.sector, in.sector);
        EXPECT_EQ(run.mark_out.sector, out.sector);
        const std::int64_t start = position_of(in.file, in.sector), end = position_of(out.file, out.sector - 1);
        EXPECT_EQ(run.selection_start, static_cast<int>(start * SLIDER_RANGE / file_set.total_size));
        EXPECT_EQ(run.selection_end, static_cast<int>(end * SLIDER_RANGE / file_set.total_size));
        EXPECT_EQ(door.selection_start, run.selection_start);
        EXPECT_EQ(door.selection_end, run.selection_end);
        // It showed the I picture at mark in.
        EXPECT_EQ(run.step.file, in.file);
        EXPECT_EQ(run.step.sector, in.sector);

        EXPECT_EQ(save(dir + "/again", variant), first);
    }
}

TEST_F(ProjectTest, TheOriginalsHeaderAndCarriageReturnsAreRead) {
    const std::string path = test::fixture("tiny.m2v");
    std::string text = "KestrelProjectFile\n1\n" + std::to_string(path.size()) + " " + path +
        "\n\nStream_Type=0,0,0\niDCT_Algorithm=5 (1:MMX 2:SSEMMX 3:FPU 4:REF 5:SSE2MMX)\n"
        "YUVRGB_Scale=0 (0:TVScale 1:PCScale)\nLuminance_Filter=3,4 (Gamma, Offset)\n"
        "Picture_Size=0,0,0,0,0,0 (ClipLeft, ClipRight, ClipTop, ClipBottom)\n"
        "Field_Operation=1 (0:None 1:ForcedFILM 2:SwapOrder)\nFrame_Rate=23976\nLocation=0,2,0,a\n\n7 0 0 10 9\n";
    std::string crlf;
    for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    for (const std::string& t : {text, crlf}) {
        ProjectFile p;
        std::string error;
        ASSERT_TRUE(parse_project_text(t, &p, &error)) << error;
        EXPECT_EQ(p.files, std::vector<std::string>{path});
        EXPECT_EQ(p.variant, PROJECT_VARIANT_CURRENT);
        EXPECT_EQ(p.idct, 5);
        EXPECT_EQ(p.yuvrgb_scale, 0);
        EXPECT_EQ(p.gamma, 3);
        EXPECT_EQ(p.offset, 4);
        EXPECT_FALSE(p.picture_size[0]);
        EXPECT_EQ(p.field_operation, 1);
        EXPECT_EQ(p.frame_rate, 23976);
        EXPECT_EQ(p.mark_in.sector, 2);
        EXPECT_EQ(p.mark_out.sector, 10);
    }
}

// The original's tolerance: a settings line that does not match its form
// leaves the setting alone; lines it does not know are passed over.
TEST_F(ProjectTest, ASettingsLineThatDoesNotMatchLeavesItsSettingUnchanged) {
    const std::string path = test::fixture("tiny.m2v");
    const std::string text = "KestrelMFCProjectFile\n1\n" + std::to_string(path.size()) + " " + path +
        "\n\nStream_Type=0,0,0\niDCT_Algorithm=two\nYUVRGB_Scale=\nLuminance=1,2,3\nPicture_Size=8,8\n"
        "Something_Else=7\nField_Operation=2x\nLocation=0,0,0,B\n\n";
    ProjectFile p;
    std::string error;
    ASSERT_TRUE(parse_project_text(text, &p, &error)) << error;
    EXPECT_FALSE(p.has_idct || p.has_scale || p.has_luminance || p.has_picture_size || p.has_field_operation);
    EXPECT_EQ(p.variant, PROJECT_VARIANT_1_76);
    EXPECT_TRUE(p.has_location);
}

struct Hostile {
    const char* name;
    std::string text;  // "{F}" stands for a fixture's path line ("23 /path")
};

// Every one refused: false, an empty set, a message naming the file.
TEST_F(ProjectTest, HostileProjectFilesAreRefusedWithAnEmptySetAndAMessage) {
    const std::string path = test::fixture("tiny.m2v");  // 23 558 bytes: 11 whole sectors
    const std::string F = std::to_string(path.size()) + " " + path;
    const std::string settings_block =
        "iDCT_Algorithm=1\nYUVRGB_Scale=1\nLuminance=128,0\nPicture_Size=0,0,0,0,0,0\nField_Operation=0\n"
        "Frame_Rate=29970\n";
    auto with = [&](const std::string& files, const std::string& count, const std::string& settings_lines,
                    const std::string& location) {
        return "KestrelMFCProjectFile\n" + count + "\n" + files + "\n\nStream_Type=0,0,0\n" + settings_lines +
            location + "\n\n7 0 0 10 9\n\nFINISHED\n";
    };
    auto settings_with = [&](const std::string& key, const std::string& line) {
        std::string s = settings_block;
        const std::size_t at = s.find(key + "=");
        const std::size_t nl = s.find('\n', at);
        return s.replace(at, nl - at, line);
    };
    const std::string good_location = "Location=0,0,0,B";
    const std::string dir_path = dir;
    const std::string missing = dir + "/missing.m2v";
    const std::vector<Hostile> cases = {
        {"empty", ""},
        {"another header", "KestrelProjectFile2\n1\n" + F + "\n"},
        {"binary", std::string("\0\1\2\3KestrelMFCProjectFile\n", 26)},
        {"count -1", with(F, "-1", settings_block, good_location)},
        {"count 0", with(F, "0", settings_block, good_location)},
        {"count 257", with(F, "257", settings_block, good_location)},
        {"count garbage", with(F, "1x", settings_block, good_location)},
        {"count overflowing", with(F, "99999999999999999999", settings_block, good_location)},
        {"count above the paths", with(F, "2", settings_block, good_location)},
        {"path length 0", with("0 ", "1", settings_block, good_location)},
        {"path length 260", with("260 " + std::string(260, 'a'), "1", settings_block, good_location)},
        {"path length huge", with("99999999999 " + path, "1", settings_block, good_location)},
        {"path without length", with(path, "1", settings_block, good_location)},
        {"path shorter than its length",
         with(std::to_string(path.size() + 1) + " " + path, "1", settings_block, good_location)},
        {"path longer than its length",
         with(std::to_string(path.size() - 1) + " " + path, "1", settings_block, good_location)},
        {"path length beyond the text", "KestrelMFCProjectFile\n1\n200 /tmp"},
        {"path with a NUL", with("3 a" + std::string(1, '\0') + "b", "1", settings_block, good_location)},
        {"path that does not open",
         with(std::to_string(missing.size()) + " " + missing, "1", settings_block, good_location)},
        {"path of a directory",
         with(std::to_string(dir_path.size()) + " " + dir_path, "1", settings_block, good_location)},
        {"no Stream_Type", "KestrelMFCProjectFile\n1\n" + F + "\n"},
        {"Stream_Type 2",
         "KestrelMFCProjectFile\n1\n" + F + "\n\nStream_Type=2,0,0\n" + settings_block + good_location + "\n"},
        {"Stream_Type damaged",
         "KestrelMFCProjectFile\n1\n" + F + "\n\nStream_Type=1,1,0\n" + settings_block + good_location + "\n"},
        {"iDCT 0", with(F, "1", settings_with("iDCT_Algorithm", "iDCT_Algorithm=0"), good_location)},
        {"iDCT 6", with(F, "1", settings_with("iDCT_Algorithm", "iDCT_Algorithm=6"), good_location)},
        {"YUVRGB 2", with(F, "1", settings_with("YUVRGB_Scale", "YUVRGB_Scale=2"), good_location)},
        {"YUVRGB -1", with(F, "1", settings_with("YUVRGB_Scale", "YUVRGB_Scale=-1"), good_location)},
        {"Field_Operation 3", with(F, "1", settings_with("Field_Operation", "Field_Operation=3"), good_location)},
        {"Field_Operation -1", with(F, "1", settings_with("Field_Operation", "Field_Operation=-1"), good_location)},
        {"gamma 257 (1.76)", with(F, "1", settings_with("Luminance", "Luminance=385,0"), good_location)},
        {"gamma -257",
         with(F, "1", settings_with("Luminance", "Luminance_Filter=-257,0 (Gamma, Offset)"), good_location)},
        {"offset 257", with(F, "1", settings_with("Luminance", "Luminance=128,257"), good_location)},
        {"gamma INT_MIN", with(F, "1", settings_with("Luminance", "Luminance=-2147483648,0"), good_location)},
        {"clip odd", with(F, "1", settings_with("Picture_Size", "Picture_Size=3,5,0,0,0,0"), good_location)},
        {"clip left 514", with(F, "1", settings_with("Picture_Size", "Picture_Size=514,6,0,0,0,0"), good_location)},
        {"clip top 258", with(F, "1", settings_with("Picture_Size", "Picture_Size=0,0,258,6,0,0"), good_location)},
        {"clip not a multiple of 8",
         with(F, "1", settings_with("Picture_Size", "Picture_Size=2,2,0,0,0,0"), good_location)},
        {"clip negative", with(F, "1", settings_with("Picture_Size", "Picture_Size=-8,0,0,0,0,0"), good_location)},
        {"width reduction negative",
         with(F, "1", settings_with("Picture_Size", "Picture_Size=0,0,0,0,-8,0"), good_location)},
        {"height reduction huge",
         with(F, "1", settings_with("Picture_Size", "Picture_Size=0,0,0,0,0,5000"), good_location)},
        {"no Location", with(F, "1", settings_block, "")},
        {"Location damaged", with(F, "1", settings_block, "Location=0,0,0")},
        {"Location hex too long", with(F, "1", settings_block, "Location=0,0,0,100000000")},
        {"Location file beyond the count", with(F, "1", settings_block, "Location=0,0,1,2")},
        {"Location negative file", with(F, "1", settings_block, "Location=-1,0,0,2")},
        {"Location negative sector", with(F, "1", settings_block, "Location=0,-1,0,2")},
        {"mark in at mark out", with(F, "1", settings_block, "Location=0,5,0,5")},
        {"mark in after mark out", with(F, "1", settings_block, "Location=0,6,0,5")},
        {"mark out beyond the file", with(F, "1", settings_block, "Location=0,0,0,C")},
        {"mark in beyond the file", with(F, "1", settings_block, "Location=0,FFFFFFF0,0,FFFFFFFF")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        open_set(test::fixture("es_ntsc.m2v"));
        platform::clear_recorded_message_boxes();
        const std::string project_path = dir + "/hostile.ksp";
        test::write_file(project_path, c.text);
        ProjectFile loaded;
        loaded.files.push_back("left from before");
        EXPECT_FALSE(load_project(project_path, &loaded));
        EXPECT_TRUE(loaded.files.empty());
        EXPECT_EQ(file_set.count, 0);
        EXPECT_FALSE(stores.exist);
        const auto boxes = platform::recorded_message_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(project_path), std::string::npos) << boxes[0].text;
        EXPECT_EQ(boxes[0].flags & platform::MB_ICONERROR, platform::MB_ICONERROR);
        // Nothing is started for an empty set.
        start_loaded_project(loaded);
        EXPECT_TRUE(worker_ended());
    }
}

TEST_F(ProjectTest, AProjectThatCannotBeOpenedIsNotRead) {
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {{"missing", dir + "/none.ksp"}, {"directory", dir}, {"named pipe", dir + "/fifo.ksp"}};
    ASSERT_EQ(mkfifo((dir + "/fifo.ksp").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_set(test::fixture("tiny.m2v"));
        platform::clear_recorded_message_boxes();
        ProjectFile loaded;
        EXPECT_FALSE(load_project(c.path, &loaded));
        EXPECT_EQ(file_set.count, 0);
        const auto boxes = platform::recorded_message_boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(c.path), std::string::npos);
    }
}

// Load Project stops a running worker first, then replaces the set.
TEST_F(ProjectTest, LoadingStopsARunningRunFirst) {
    open_set(test::fixture("tiny.m2v"));
    const std::string saved = save(dir + "/tiny", PROJECT_VARIANT_CURRENT);
    open_set(test::fixture("es_ntsc.m2v"));
    start_waiting_run(RangeRun::preview);
    pause_resume();  // paused somewhere in the run
    ProjectFile loaded;
    ASSERT_TRUE(load_project(dir + "/tiny.ksp", &loaded));
    EXPECT_TRUE(worker_ended());
    EXPECT_EQ(run.pause_state, 0);
    EXPECT_EQ(file_set.count, 1);
    EXPECT_EQ(file_set.names[0], test::fixture("tiny.m2v"));
    start_loaded_project(loaded);
    wait_for_worker();
    EXPECT_EQ(run.decode_status, STATUS_OK);
    EXPECT_TRUE(stores.exist);
    EXPECT_EQ(save(dir + "/tiny2", PROJECT_VARIANT_CURRENT), saved);
}

}  // namespace

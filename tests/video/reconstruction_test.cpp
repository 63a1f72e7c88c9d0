#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/info.h"
#include "engine/light_inputs.h"
#include "engine/settings.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "support/streams.h"
#include "video/picture.h"
#include "video/slice_threads.h"

namespace {

// Every frame handed on, with the position and kind of picture it came from.
std::vector<std::string> frames;

void keep_frame(const FrameStore& planes, const PictureRecord& record, int index) {
    const std::size_t luma = static_cast<std::size_t>(stores.coded_width) * stores.coded_height;
    const std::size_t chroma = static_cast<std::size_t>(stores.chroma_width) * stores.chroma_height;
    std::string f = std::to_string(index) + " " + std::to_string(record.file_index) + ":" +
        std::to_string(record.sector) + " " + std::to_string(record.type) + " " + std::to_string(record.field_flags) +
        "|";
    f.append(reinterpret_cast<const char*>(planes.y), luma);
    f.append(reinterpret_cast<const char*>(planes.cb), chroma);
    f.append(reinterpret_cast<const char*>(planes.cr), chroma);
    // What the information window shows by then ("V.E.!" where errors were).
    f += "|" + info_get_text(INFO_STATUS);
    frames.push_back(std::move(f));
}

class ReconstructionTest : public test::EngineTest {
protected:
    void TearDown() override {
        reconstruction = ReconstructionSettings{};
        frame_sink = nullptr;
        test::EngineTest::TearDown();
    }
    // The frames of a range run over the file, and the status shown at its end.
    // Side by side on `threads` threads: the default would decode the small
    // fixtures one slice after the other.
    std::vector<std::string> decode(const std::string& path, bool side_by_side, std::size_t cap = NO_CAP,
                                    int threads = 4) {
        reconstruction.threaded = side_by_side;
        reconstruction.threads = side_by_side ? threads : 0;
        reconstruction.gather_cap = cap;
        open_set(path);
        frames.clear();
        range_run_over_first_file(keep_frame);
        frames.push_back("status " + info_get_text(INFO_STATUS));
        return frames;
    }
    // One slice after the other as the reference; side by side, and with a
    // gathering limit that makes the copy go on again and again.
    struct Way {
        bool side_by_side;
        std::size_t cap;
        int threads = 4;
    };
    void expect_same(const std::string& path, std::initializer_list<Way> ways) {
        const std::vector<std::string> alone = decode(path, false);
        for (const auto& [side_by_side, cap, threads] : ways) {
            SCOPED_TRACE(std::string(side_by_side ? "side by side on " + std::to_string(threads) + " threads"
                                                  : "one after the other") +
                         ", limit " + std::to_string(cap));
            const std::vector<std::string> other = decode(path, side_by_side, cap, threads);
            ASSERT_EQ(alone.size(), other.size());
            for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_TRUE(alone[i] == other[i]) << "frame " << i;
        }
    }
    static constexpr std::size_t NO_CAP = ReconstructionSettings{}.gather_cap;
};

// Decoding the slices side by side must change nothing: frame and field
// pictures, every prediction form, 4:2:2, B pictures, program streams; and
// on three threads, whose bands of slices are of unequal length.
TEST_F(ReconstructionTest, SlicesSideBySideChangeNoPicture) {
    const std::string dir = test::temp_dir();
    for (const char* name : {"es_ntsc.m2v", "interlaced_fielddct_bff.m2v", "dualprime.m2v", "422.m2v",
                             "skips_qchange.m2v", "dvd_nav.vob"}) {
        SCOPED_TRACE(name);
        const SliceStatistics before = slice_statistics;
        expect_same(test::light_input(name, dir), {{true, NO_CAP}, {true, NO_CAP, 3}});
        EXPECT_GT(slice_statistics.pictures, before.pictures) << "no picture was decoded side by side";
        EXPECT_GT(slice_statistics.handed_out, before.handed_out) << "no slice was decoded while the gathering went on";
        EXPECT_GT(slice_statistics.in_order, before.in_order);
    }
}

// The default count follows the picture's size and the cores: one thread
// for small pictures (decoded one slice after the other), three for a DVD
// picture, eight at most, never more than the cores.
TEST(SliceThreadCount, DefaultFollowsThePictureSizeAndTheCores) {
    EXPECT_EQ(default_slice_threads(22 * 15, 16), 1);   // 352x240
    EXPECT_EQ(default_slice_threads(45 * 30, 16), 3);   // 720x480
    EXPECT_EQ(default_slice_threads(45 * 36, 16), 4);   // 720x576
    EXPECT_EQ(default_slice_threads(45 * 15, 16), 2);   // one field of 720x480
    EXPECT_EQ(default_slice_threads(120 * 68, 16), 8);  // 1920x1080
    EXPECT_EQ(default_slice_threads(120 * 68, 3), 3);
    EXPECT_EQ(default_slice_threads(45 * 30, 1), 1);
    EXPECT_EQ(default_slice_threads(1, 16), 1);
    EXPECT_EQ(default_slice_threads(0, 0), 1);
}

// Ending the helper threads (a reset) leaves nothing behind: the next
// picture starts them again and decodes as before.
TEST_F(ReconstructionTest, HelperThreadsEndAndStartAgain) {
    reset_slice_threads();
    reconstruction.threads = 4;
    const std::vector<std::string> first = decode(test::fixture("interlaced_fielddct_bff.m2v"), true);
    EXPECT_EQ(slice_threads.helper_count, 3);
    reset_slice_threads();
    EXPECT_EQ(slice_threads.helper_count, 0);
    EXPECT_EQ(slice_threads.running.load(), 0);
    const std::vector<std::string> again = decode(test::fixture("interlaced_fielddct_bff.m2v"), true);
    EXPECT_EQ(slice_threads.helper_count, 3);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(first[i] == again[i]) << "frame " << i;
    reset_slice_threads();
}

// Helpers spin only a while between pictures, then sleep: where the worker
// takes longer over a frame they must wake for the next picture and decode
// it as before.
std::atomic<int> most_sleeping{0};
void keep_frame_slowly(const FrameStore& planes, const PictureRecord& record, int index) {
    keep_frame(planes, record, index);
    if (index < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        most_sleeping = std::max(most_sleeping.load(), slice_threads.helpers_sleeping.load());
    }
}

TEST_F(ReconstructionTest, HelpersThatSleptBetweenPicturesWakeForTheNext) {
    const std::string path = test::fixture("interlaced_fielddct_bff.m2v");
    const std::vector<std::string> alone = decode(path, false);
    reconstruction.threaded = true;
    reconstruction.threads = 4;
    most_sleeping = 0;
    open_set(path);
    frames.clear();
    range_run_over_first_file(keep_frame_slowly);
    frames.push_back("status " + info_get_text(INFO_STATUS));
    EXPECT_GT(most_sleeping.load(), 0) << "no helper slept while the worker was away";
    ASSERT_EQ(alone.size(), frames.size());
    for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_TRUE(alone[i] == frames[i]) << "frame " << i;
}

// With a tiny gathering limit every picture runs over it: slices are
// decided only as the copy goes on (a limit of 1 copies a start code at a
// time), and the decoding side by side goes on one slice after the other.
TEST_F(ReconstructionTest, SlicesBeyondTheGatheringLimitAreGatheredOn) {
    const std::string dir = test::temp_dir();
    for (const char* name : {"es_ntsc.m2v", "dvd_nav.vob"}) {
        SCOPED_TRACE(name);
        const SliceStatistics before = slice_statistics;
        expect_same(test::light_input(name, dir), {{false, 1}, {false, 700}, {true, 1}, {true, 700}, {true, 5000}});
        EXPECT_GT(slice_statistics.gone_on_in_order, before.gone_on_in_order);
        EXPECT_GT(slice_statistics.gathered_on, before.gathered_on);
    }
}

// Damage of every kind: bytes changed, start codes planted (slices out of
// order, repeated, overlapping, picture ends inside slices), pieces copied
// over other places, a cut end. The side-by-side decoding must reach the
// same slices in the same order, take back what the other never writes, and
// leave the reader where it would; and a copy that must go on again and
// again (slices run past the picture's end, or past the limit) must not
// change what either decides.
TEST_F(ReconstructionTest, DamagedPicturesDecodeAsOneSliceAfterTheOther) {
    const std::string dir = test::temp_dir();
    std::mt19937 rng(20261220);
    const SliceStatistics before = slice_statistics;
    for (const char* name :
         {"es_ntsc.m2v", "interlaced_fielddct_bff.m2v", "422.m2v", "skips_qchange.m2v", "dvd_nav.vob"}) {
        const std::string original = test::read_file(test::fixture(name));
        const std::size_t size = std::min<std::size_t>(original.size(), 300000);
        for (int variant = 0; variant < 12; ++variant) {
            std::string s = original.substr(0, size);
            auto at = [&] { return static_cast<std::size_t>(rng() % (s.size() - 8)); };
            const int kind = variant % 4;
            const int count = 1 + static_cast<int>(rng() % 12);
            for (int k = 0; k < count; ++k) {
                if (kind == 0) {
                    s[at()] = static_cast<char>(rng());
                } else if (kind == 1) {
                    // A start code: mostly slices, some of them out of place.
                    static const unsigned char codes[] = {0x01, 0x02, 0x05, 0x0F, 0x1E, 0x2F,
                                                          0xAF, 0x00, 0xB3, 0xB7, 0xB8};
                    const std::size_t p = at();
                    s[p] = 0;
                    s[p + 1] = 0;
                    s[p + 2] = 1;
                    s[p + 3] = static_cast<char>(codes[rng() % sizeof codes]);
                } else if (kind == 2) {
                    const std::size_t from = at(), to = at();
                    const std::size_t n = std::min<std::size_t>({1 + rng() % 3000, s.size() - from, s.size() - to});
                    s.replace(to, n, s.substr(from, n));
                } else {
                    s.resize(s.size() - rng() % (s.size() / 3));
                    s[at()] = static_cast<char>(rng());
                }
            }
            const std::string path = dir + "/damaged_" + std::to_string(variant) + "_" + name;
            test::write_file(path, s);
            SCOPED_TRACE(path);
            expect_same(path, {{true, NO_CAP}, {false, 1}, {true, 700}});
        }
    }
    // The damage reached the paths that repair a side-by-side decoding.
    EXPECT_GT(slice_statistics.taken_back, before.taken_back);
    EXPECT_GT(slice_statistics.written_again, before.written_again);
    EXPECT_GT(slice_statistics.gone_on_in_order, before.gone_on_in_order);
}

// A slice whose coefficients read, at a byte boundary, as the start code of
// a slice with a sound header, and go on for some bytes past it: handed out
// as soon as that header is copied, it reads past what was copied then and
// must be decided again from the whole copy. Placed all over the end of a
// sector, whose copy comes in one piece, the picture decodes as one slice
// after the other decodes it.
TEST_F(ReconstructionTest, ASliceReadingPastWhatWasCopiedIsDecidedAgain) {
    using namespace test::streams;
    // Two escaped coefficients: the first one's last 18 bits and the
    // second's first 5 are 0, its sixth bit 1; then run 0 and the level's
    // first bits, 10, make the code byte 02 (the second row) and the rest
    // the header: quantiser scale code 1, no extra information, address
    // increment 1.
    auto escape = [](BitWriter& w, std::uint32_t level) {
        w.put(0x01, 6);
        w.put(0, 6);
        w.put(level, 12);
    };
    auto stream = [&](int stuffing) {
        BitWriter w;
        sequence(w, 32, 32, 1, 4);
        gop_header(w, 1);
        // A first picture, so that the copy's storage has room for the second.
        for (int picture = 0; picture < 2; ++picture) {
            picture_header(w, 1);
            picture_coding_extension(w, CodingExtension{});
            slice_header(w, 0);
            for (int i = 0; i < (picture ? stuffing : 1500); ++i) w.put(0x00F, 11);
            if (picture) {
                w.put(1, 1);    // address increment 1
                w.put(1, 1);    // intra
                w.put(0x4, 3);  // DC size 0
                escape(w, 0);
                escape(w, 0x828);
                for (int k = 0; k < 12; ++k) escape(w, 1 + k);
                w.put(0x2, 2);  // end of block
                for (int b = 0; b < 3; ++b) w.put(0x12, 5);  // DC size 0, end of block
                for (int b = 0; b < 2; ++b) w.put(0x2, 4);   // chroma DC size 0, end of block
            } else {
                intra_macroblock(w, 0);
            }
            intra_macroblock(w, 20);
            slice_header(w, 1);
            intra_macroblock(w, 0);
            intra_macroblock(w, 0);
        }
        return finish_elementary_stream(w);
    };
    const std::string dir = test::temp_dir();
    const SliceStatistics before = slice_statistics;
    int placed = 0;
    for (int stuffing = 1300; stuffing < 1600; ++stuffing) {
        const std::string s = stream(stuffing);
        // The code inside the coefficients: the second of three 00 00 01 02.
        const std::string code("\0\0\1\2", 4);
        const std::size_t first = s.find(code), inside = s.find(code, first + 1);
        if (s.find(code, inside + 1) == std::string::npos) continue;
        if (inside + 48 < 2 * SECTOR_SIZE || inside > 2 * SECTOR_SIZE) continue;
        ++placed;
        const std::string path = dir + "/inside_" + std::to_string(stuffing) + ".m2v";
        test::write_file(path, s);
        SCOPED_TRACE(path);
        expect_same(path, {{true, NO_CAP}});
    }
    EXPECT_GT(placed, 2);
    EXPECT_GT(slice_statistics.decided_again, before.decided_again);
}

// More slices in a picture than a claim can count one by one (damage: a
// run of slice start codes), so the threads take them in runs: the picture
// decodes as one slice after the other decodes it.
TEST_F(ReconstructionTest, APictureOfMoreSlicesThanClaimsDecodesAsOneAfterTheOther) {
    std::string s = test::read_file(test::fixture("tiny.m2v"));
    const std::size_t at = s.find(std::string("\0\0\1\1", 4));
    ASSERT_NE(at, std::string::npos);
    std::string run;
    for (int i = 0; i < 70000; ++i) run += std::string("\0\0\1\1\x0A\x80", 6);
    s.insert(at, run);
    const std::string path = test::temp_dir() + "/many_slices.m2v";
    test::write_file(path, s);
    const SliceStatistics before = slice_statistics;
    expect_same(path, {{true, NO_CAP}});
    EXPECT_GT(slice_statistics.pictures, before.pictures);
}

}  // namespace

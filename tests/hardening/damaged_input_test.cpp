// Damaged input as scratched discs, broken rips and cut downloads give it:
// fixture copies with flipped bytes, zeroed sectors, a cut end and garbage
// spliced in. Every run ends, sectorsnap answers as usual, a damaged slice is
// a "V.E.!" and decoding resumes at the next slice, and every group of
// pictures the damage does not reach comes out as from the intact file.
// KESTREL_DAMAGE_VARIANTS=N tries N damaged copies per class (default 3).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/info.h"
#include "engine/settings.h"
#include "output/bmp.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "video/picture.h"

namespace {

struct Frame {
    int type = 0;
    std::string planes;  // luma then both chroma planes of the coded area
};

std::vector<Frame> frames;
void keep_frame(const FrameStore& p, const PictureRecord& record, int) {
    const std::size_t luma = static_cast<std::size_t>(stores.coded_width) * stores.coded_height;
    const std::size_t chroma = static_cast<std::size_t>(stores.chroma_width) * stores.chroma_height;
    Frame f;
    f.type = record.type;
    f.planes.assign(reinterpret_cast<const char*>(p.y), luma);
    f.planes.append(reinterpret_cast<const char*>(p.cb), chroma);
    f.planes.append(reinterpret_cast<const char*>(p.cr), chroma);
    frames.push_back(std::move(f));
}

std::vector<std::size_t> find_all(const std::string& data, const std::string& code) {
    std::vector<std::size_t> at;
    for (std::size_t p = data.find(code); p != std::string::npos; p = data.find(code, p + 1)) at.push_back(p);
    return at;
}

// Damage in original coordinates: bytes [begin, end) are not to be trusted.
struct Damaged {
    std::string bytes;
    std::size_t begin = 0, end = 0;
    std::string what;
};

int variants() {
    const char* v = std::getenv("KESTREL_DAMAGE_VARIANTS");
    return v ? std::max(1, std::atoi(v)) : 3;
}

std::vector<Damaged> damage_classes(const std::string& original, const std::string& cls, int count) {
    std::vector<Damaged> out;
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(cls)));
    const std::size_t size = original.size();
    auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    for (int v = 0; v < count; ++v) {
        Damaged d;
        d.bytes = original;
        d.what = cls + " #" + std::to_string(v);
        if (cls == "flipped bytes") {
            // A scratch: bytes changed here and there within 16 KiB.
            d.begin = pick(0, size - 16384);
            d.end = d.begin + 16384;
            for (int k = 0; k < 24; ++k) d.bytes[pick(d.begin, d.end - 1)] ^= static_cast<char>(pick(1, 255));
        } else if (cls == "zeroed sectors") {
            const std::size_t sector = pick(0, size / 2048 - 3);
            const std::size_t n = pick(1, 3);
            d.begin = sector * 2048;
            d.end = d.begin + n * 2048;
            std::fill(d.bytes.begin() + static_cast<std::ptrdiff_t>(d.begin),
                      d.bytes.begin() + static_cast<std::ptrdiff_t>(d.end), '\0');
        } else if (cls == "cut file") {
            d.begin = pick(size / 8, size - 1);
            d.end = size;
            d.bytes.resize(d.begin);
        } else {  // spliced garbage
            d.begin = d.end = pick(0, size - 1);
            std::string garbage(pick(1, 8192), '\0');
            for (char& c : garbage) c = static_cast<char>(pick(0, 255));
            d.bytes.insert(d.begin, garbage);
        }
        out.push_back(std::move(d));
    }
    return out;
}

// Ends the test program when a run does not end: the engine's runs need the
// main thread (it owns the host window), so the watch is kept from another.
class Watchdog {
public:
    Watchdog(int seconds, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, seconds] {
            for (int i = 0; i < seconds * 10 && !done_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (done_) return;
            std::fprintf(stderr, "%s did not end within %d s: stopping the test program\n", what_.c_str(), seconds);
            std::fflush(stderr);
            std::_Exit(1);
        });
    }
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }

private:
    std::string what_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class HardeningDamagedInput : public test::EngineTest {
protected:
    void fresh() {
        fresh_engine();
        platform::set_message_boxes_quiet(true);
        bmp_target.path.clear();
    }
    // Open, a seek to the middle and a range run over the whole set, under a
    // watchdog; the frames of the range run in display order.
    std::vector<Frame> decode(const std::string& path) {
        std::vector<Frame> got;
        const Watchdog watch(120, "a run over " + path);
        {
            {
                open_set(path);
                if (!stores.exist) return got;
                seek_to_sector(static_cast<std::int32_t>(file_set.total_size / 2048 / 2));
                show_information_window(1);
                // Forced FILM: frame output writes no field order into the status field.
                settings.Field_Operation = 1;
                info_set_text(INFO_STATUS, "");
                frames.clear();
                range_run_over_first_file(keep_frame);
                got = frames;
            }
        }
        return got;
    }
};

TEST_F(HardeningDamagedInput, ADamagedSliceIsAnErrorAndTheNextSliceDecodes) {
    // tiny.m2v's first I picture (display order I B B P B B I B B I): zeros in
    // the middle of the slice of macroblock row 3.
    const std::string original = test::read_file(test::fixture("tiny.m2v"));
    const auto slices = find_all(original.substr(0, 4200), std::string("\0\0\1\4", 4));
    ASSERT_EQ(slices.size(), 1u);
    std::string damaged = original;
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(slices[0]) + 100,
              damaged.begin() + static_cast<std::ptrdiff_t>(slices[0]) + 112, '\0');
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/intact.m2v", original);
    test::write_file(dir + "/damaged.m2v", damaged);

    const auto want = decode(dir + "/intact.m2v");
    ASSERT_EQ(want.size(), 10u);
    EXPECT_EQ(info_get_text(INFO_STATUS), "");
    fresh();
    const auto got = decode(dir + "/damaged.m2v");
    EXPECT_EQ(info_get_text(INFO_STATUS), "V.E.!");
    ASSERT_EQ(got.size(), want.size());
    // Only row 3 of the I picture differs: rows above and below are as coded.
    const std::size_t row = 16 * 176;
    ASSERT_NE(got[0].planes, want[0].planes);
    EXPECT_EQ(got[0].planes.substr(0, 3 * row), want[0].planes.substr(0, 3 * row));
    EXPECT_EQ(got[0].planes.substr(4 * row, 5 * row), want[0].planes.substr(4 * row, 5 * row));
    // The next I pictures do not depend on it.
    EXPECT_EQ(got[6].planes, want[6].planes);
    EXPECT_EQ(got[9].planes, want[9].planes);
}

TEST_F(HardeningDamagedInput, EveryClassOfDamageEndsAndKeepsTheUntouchedGroupsOfPictures) {
    // pal.vob: a program stream of closed GOPs, so every GOP the damage does
    // not reach decodes exactly as in the intact file.
    const std::string original = test::read_file(test::fixture("pal.vob"));
    const auto gops = find_all(original, std::string("\0\0\1\xB8", 4));
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/intact.vob", original);
    const auto want = decode(dir + "/intact.vob");
    ASSERT_FALSE(want.empty());

    // The frames between one I picture and the next in display order, with
    // the bytes they can come from: from their GOP's start to the end of the
    // following GOP (leading B pictures of a closed GOP show before its I),
    // a sector of slack each side for the packets that straddle.
    struct Group {
        std::vector<std::string> planes;
        std::size_t begin, end;
    };
    std::vector<Group> groups;
    for (const Frame& f : want) {
        if (f.type == I_PICTURE || groups.empty()) groups.push_back({});
        groups.back().planes.push_back(f.planes);
    }
    ASSERT_EQ(groups.size(), gops.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        groups[g].begin = gops[g] < 2048 ? 0 : gops[g] - 2048;
        groups[g].end = g + 2 < gops.size() ? gops[g + 2] + 2048 : original.size();
    }

    int tried = 0;
    for (const char* cls : {"flipped bytes", "zeroed sectors", "cut file", "spliced garbage"}) {
        int groups_kept = 0, groups_expected = 0, errors_shown = 0;
        std::size_t frames_out = 0;
        for (const Damaged& d : damage_classes(original, cls, variants())) {
            SCOPED_TRACE(d.what);
            ++tried;
            const std::string path = dir + "/damaged.vob";
            test::write_file(path, d.bytes);
            fresh();
            const auto got = decode(path);
            frames_out += got.size();
            if (info_get_text(INFO_STATUS) == "V.E.!") ++errors_shown;
            // The untouched groups appear whole and in order.
            std::size_t at = 0;
            for (const Group& g : groups) {
                const bool touched = d.begin < g.end && (d.end > g.begin || (d.begin == d.end && d.begin >= g.begin));
                if (touched) continue;
                ++groups_expected;
                const auto hit =
                    std::search(got.begin() + static_cast<std::ptrdiff_t>(at), got.end(), g.planes.begin(),
                                g.planes.end(), [](const Frame& f, const std::string& p) { return f.planes == p; });
                EXPECT_NE(hit, got.end()) << "group at byte " << g.begin << " lost";
                if (hit == got.end()) continue;
                ++groups_kept;
                at = static_cast<std::size_t>(hit - got.begin()) + g.planes.size();
            }
            // sectorsnap on the damaged copy: exit status 0, its lines only.
            const std::string sector = std::to_string(d.bytes.size() / 2048 / 2);
            const std::string bmp = dir + "/snap.bmp";
            const test::CommandResult r =
                test::run_command("cd '" + dir + "' && timeout 60 '" + test::binary("sectorsnap") + "' '" + path +
                                  "' " + sector + " 1 1 '" + bmp + "' 2>/dev/null");
            EXPECT_EQ(r.status, 0);
            const std::string head = "Extracting bitmap \n\tat sector " + sector + " \n\tfrom file " + path +
                ", \n\tXratio 1.000000, \n\tYratio 1.000000, \n\tinto bmp file " + bmp + "\n";
            const std::string failed =
                "ERROR: Couldn't seek. Sector " + sector + " probably past the end of the file\n";
            EXPECT_TRUE(r.out == head || r.out == head + failed) << r.out;
        }
        std::printf(
            "[ damage   ] %s: %d inputs, %zu frames out (intact %zu each), %d/%d untouched GOPs kept, "
            "%d with V.E.!\n",
            cls, variants(), frames_out, want.size(), groups_kept, groups_expected, errors_shown);
    }
    EXPECT_EQ(tried, 4 * variants());
}

}  // namespace

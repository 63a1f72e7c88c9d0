#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/info.h"
#include "frontend/settings.h"
#include "output/frame_output.h"
#include "support/engine_test.h"
#include "video/picture.h"

namespace {

std::vector<std::string> frames;

void keep_frame(const FrameStore& planes, const PictureRecord&, int) {
    const std::size_t luma = static_cast<std::size_t>(stores.coded_width) * stores.coded_height;
    const std::size_t chroma = static_cast<std::size_t>(stores.chroma_width) * stores.chroma_height;
    std::string f(reinterpret_cast<const char*>(planes.y), luma);
    f.append(reinterpret_cast<const char*>(planes.cb), chroma);
    f.append(reinterpret_cast<const char*>(planes.cr), chroma);
    frames.push_back(std::move(f));
}

class ReconstructionTest : public test::EngineTest {
protected:
    void TearDown() override {
        reconstruction.threaded = true;
        frame_sink = nullptr;
        test::EngineTest::TearDown();
    }
    std::vector<std::string> decode(const std::string& name, bool threaded) {
        reconstruction.threaded = threaded;
        open_set(test::fixture(name));
        frames.clear();
        range_run_over_first_file(keep_frame);
        return frames;
    }
};

// The reconstruction thread, and the worker taking over macroblocks while
// the ring is full, must change nothing: frame and field pictures, every
// prediction form, 4:2:2, B pictures.
TEST_F(ReconstructionTest, TheThreadChangesNoPicture) {
    for (const char* name : {"es_ntsc.m2v", "interlaced_fielddct_bff.m2v", "dualprime.m2v", "422.m2v", "skips_qchange.m2v"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> alone = decode(name, false);
        const std::vector<std::string> beside = decode(name, true);
        ASSERT_GT(alone.size(), 5u);
        ASSERT_EQ(alone.size(), beside.size());
        for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_TRUE(alone[i] == beside[i]) << "frame " << i;
    }
}

}  // namespace

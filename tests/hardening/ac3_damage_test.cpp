// Damaged AC-3 frames, fed as the capture feeds a track (packet-sized pieces):
// the damaged frame is refused with "A.E.!" and the frames after it decode.
#include <gtest/gtest.h>

#include <string>

#include "audio/ac3.h"
#include "engine/info.h"
#include "support/engine_test.h"

namespace {

class HardeningAc3Damage : public test::EngineTest {
protected:
    // Frames decoded from the track fed in 2048-byte pieces.
    int decode(const std::string& track) {
        ac3_reset();
        for (std::size_t at = 0; at < track.size(); at += 2048) {
            const std::string piece = track.substr(at, 2048);
            ac3_decode(reinterpret_cast<const std::uint8_t*>(piece.data()), static_cast<int>(piece.size()), 0);
        }
        return ac3.frames_decoded;
    }
};

TEST_F(HardeningAc3Damage, ADamagedFrameShowsAnErrorAndTheNextFrameDecodes) {
    const std::string track = test::read_file(test::fixture("audio/stereo_cpl_48k.ac3"));
    ASSERT_GT(track.size(), 8u);
    ASSERT_EQ(static_cast<unsigned char>(track[0]), 0x0B);
    const int code = static_cast<unsigned char>(track[4]);
    const int frame_bytes = 2 * ac3_frame_words(code >> 6, code & 0x3F);
    ASSERT_GT(frame_bytes, 0);
    show_information_window(1);
    const int intact = decode(track);
    ASSERT_EQ(intact, static_cast<int>(track.size()) / frame_bytes);
    EXPECT_EQ(info_get_text(INFO_STATUS), "");

    struct Case {
        const char* what;
        int frame;
        int offset;  // in the frame
        int frames_lost;
    } cases[] = {
        {"a byte of audio data", 3, 200, 1},
        {"the CRC words' frame start", 5, 2, 1},
        {"the sync word", 4, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = track;
        damaged[static_cast<std::size_t>(c.frame * frame_bytes + c.offset)] ^= 0x5A;
        info_set_text(INFO_STATUS, "");
        EXPECT_EQ(decode(damaged), intact - c.frames_lost);
        if (c.offset != 0) {
            EXPECT_EQ(info_get_text(INFO_STATUS), "A.E.!");
        }
    }
}

}  // namespace

// WAV post-processing: the format check over sound, foreign, damaged,
// truncated and oversized files; delay compensation against sox's pad and
// trim; conversion and its length; normalization after; the queue, its
// thread, its bound and Stop. Every file written is checked by the peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/wav_post.h"
#include "audio/wav_support.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "platform/thread.h"
#include "support/engine_test.h"

namespace {

using test::chunk;
using test::fmt_body;
using test::riff;

// Each test gets its own `dir`, set only after `EngineTest::SetUp` has run. Inputs are written
// there through `write`, and outputs land beside them.
class WavPostTest : public test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        show_information_window(1);
        dir = test::temp_dir();
    }
    std::string write(const std::string& name, const std::string& bytes) {
        test::write_file(dir + "/" + name, bytes);
        return dir + "/" + name;
    }
    // Runs one file to its end on the calling thread, without the queue. The output name is the
    // base plus rate and delay, so two calls giving the same rate and delay write the same path:
    // read a result before making the next such call.
    WavFileResult process(const std::string& input, int delay) {
        set_wav_post_file(input, dir + "/out");
        return process_wav_file(delay);
    }
    std::string dir;
};

TEST_F(WavPostTest, TheFormatCheck) {
    // 100 stereo frames of 16 bits make 400 bytes, the size that every accepted case must report.
    const std::string pcm = test::pcm_bytes(test::tone(100, 1000));
    const std::string fmt48 = chunk("fmt ", fmt_body(48000));
    // A null `message` marks a file that must be accepted. Sizes claimed beyond the end of the
    // file are cut to the bytes present: a data chunk claiming 100000 still yields 400. The form's
    // own size binds as well: with 4 + 24 it covers only "WAVE" and the format chunk, so data
    // lying after it does not count and the file is refused.
    const struct {
        const char* what;
        std::string bytes;
        const char* message;
        std::int64_t data_size;
    } cases[] = {
        {"48 kHz", riff(fmt48 + chunk("data", pcm)), nullptr, 400},
        {"44.1 kHz", riff(chunk("fmt ", fmt_body(44100)) + chunk("data", pcm)), nullptr, 400},
        {"a format extension and other chunks first",
         riff(chunk("LIST", "odd") + chunk("fmt ", fmt_body(48000) + std::string("\0\0", 2)) + chunk("fact", "1234") +
              chunk("data", pcm)),
         nullptr, 400},
        {"data before the format", riff(chunk("data", pcm) + fmt48), nullptr, 400},
        {"data cut short", riff(fmt48 + chunk("data", pcm, 100000)), nullptr, 400},
        {"data size of a stream", riff(fmt48 + chunk("data", pcm, 0xFFFFFFFF), 0xFFFFFFFF), nullptr, 400},
        {"mono", riff(chunk("fmt ", fmt_body(48000, 1)) + chunk("data", pcm)), WAV_MSG_FORMAT, 0},
        {"8-bit", riff(chunk("fmt ", fmt_body(48000, 2, 8)) + chunk("data", pcm)), WAV_MSG_FORMAT, 0},
        {"24-bit", riff(chunk("fmt ", fmt_body(48000, 2, 24)) + chunk("data", pcm)), WAV_MSG_FORMAT, 0},
        {"32 kHz", riff(chunk("fmt ", fmt_body(32000)) + chunk("data", pcm)), WAV_MSG_FORMAT, 0},
        {"float", riff(chunk("fmt ", fmt_body(48000, 2, 16, 3)) + chunk("data", pcm)), WAV_MSG_FORMAT, 0},
        {"no data", riff(fmt48), WAV_MSG_FORMAT, 0},
        {"no format", riff(chunk("data", pcm)), WAV_MSG_FORMAT, 0},
        {"short format", riff(chunk("fmt ", fmt_body(48000).substr(0, 12)) + chunk("data", pcm)), WAV_MSG_FORMAT, 0},
        {"not WAVE", "RIFF" + test::le32s(4 + 8) + "AVI " + chunk("data", ""), WAV_MSG_FORMAT, 0},
        {"not RIFF", "RIFX" + riff(fmt48 + chunk("data", pcm)).substr(4), WAV_MSG_FORMAT, 0},
        {"empty", "", WAV_MSG_FORMAT, 0},
        {"a form that ends before its data", riff(fmt48 + chunk("data", pcm), 4 + 24), WAV_MSG_FORMAT, 0},
        {"oversized format", riff(chunk("fmt ", fmt_body(48000) + std::string(2000, '\0')) + chunk("data", pcm)),
         WAV_MSG_FORMAT_CHUNK, 0},
        {"a format claiming 4 GiB", riff(chunk("fmt ", fmt_body(48000), 0xFFFFFFF0) + chunk("data", pcm)),
         WAV_MSG_FORMAT_CHUNK, 0},
        {"a chunk claiming more than the file", riff(chunk("junk", "", 0x7FFFFFFF) + fmt48 + chunk("data", pcm)),
         WAV_MSG_FORMAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("in.wav", c.bytes);
        WavInput in;
        const char* message = wav_check_input(path, &in);
        if (!c.message) {
            ASSERT_EQ(message, nullptr) << message;
            EXPECT_EQ(in.data_size, c.data_size);
            // The offset must point past the chunk header at the first sample byte, also where
            // other chunks come first or the data stands before the format.
            EXPECT_EQ(c.bytes.substr(static_cast<std::size_t>(in.data_offset), 400), pcm);
        } else {
            EXPECT_STREQ(message, c.message);
        }
    }
    // A file that can't be opened gives the same message as a malformed one, and on this path the
    // result pointer may be null.
    EXPECT_STREQ(wav_check_input(dir + "/none.wav", nullptr), WAV_MSG_FORMAT);
}

// The examples: silence at the output's rate, the cut at the input's, the
// name after the rate and the delay; conversion's length the input's duration.
TEST_F(WavPostTest, DelayCompensationAndConversion) {
    const auto s48 = test::tone(30000, 8000), s44 = test::tone(30000, 8000, 44100);
    const std::string in48 = write("a.wav", test::wav_of(s48)), in44 = write("b.wav", test::wav_of(s44, 44100));
    const std::string d48 = test::pcm_bytes(s48), d44 = test::pcm_bytes(s44);
    // `zeros` and `cut` are bytes, at 4 per frame. 80 ms is 3840 frames or 15360 bytes at 48 kHz,
    // but 3528 frames or 14112 bytes once the output is 44.1 kHz. A cut is taken before
    // conversion, so -10 ms of a 48 kHz input is 1920 bytes in both modes. Parts of a frame are
    // dropped: 1 ms at 44.1 kHz is 44.1 frames, so 44 frames or 176 bytes.
    const struct {
        const char* what;
        std::string input;
        int precision, delay;
        const char* name;
        std::int64_t zeros, cut;
        bool converted;
        std::uint32_t rate;
    } cases[] = {
        {"48 kHz +80 ms", in48, 0, 80, "out 48KHz DELAY 80ms compensated.wav", 15360, 0, false, 48000},
        {"48 kHz +80 ms converted", in48, 2, 80, "out 44.1KHz DELAY 80ms compensated.wav", 14112, 0, true, 44100},
        {"48 kHz -10 ms", in48, 0, -10, "out 48KHz DELAY -10ms compensated.wav", 0, 1920, false, 48000},
        {"48 kHz -10 ms converted", in48, 1, -10, "out 44.1KHz DELAY -10ms compensated.wav", 0, 1920, true, 44100},
        {"44.1 kHz -10 ms", in44, 2, -10, "out 44.1KHz DELAY -10ms compensated.wav", 0, 1764, false, 44100},
        {"44.1 kHz -1 ms", in44, 0, -1, "out 44.1KHz DELAY -1ms compensated.wav", 0, 176, false, 44100},
        {"44.1 kHz +3 ms", in44, 0, 3, "out 44.1KHz DELAY 3ms compensated.wav", 528, 0, false, 44100},
        {"48 kHz 0 ms", in48, 0, 0, "out 48KHz DELAY 0ms compensated.wav", 0, 0, false, 48000},
        {"a delay beyond the limit", in48, 0, 20000000, "out 48KHz DELAY 0ms compensated.wav", 0, 0, false, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Precision 0 keeps the input's rate. Other values convert 48 kHz input only: the 44.1 kHz
        // case with precision 2 must come out unconverted.
        settings.SRC_Precision = c.precision;
        const WavFileResult r = process(c.input, c.delay);
        ASSERT_EQ(r.message, nullptr) << r.message;
        EXPECT_EQ(r.output, dir + "/" + c.name);
        EXPECT_EQ(r.converted, c.converted);
        const std::string out = test::read_file(r.output);
        // Byte 24 of a WAV header with the format chunk first holds the sample rate.
        EXPECT_EQ(test::le32_at(out, 24), c.rate);
        const std::string data = test::data_of(out);
        EXPECT_EQ(data.substr(0, static_cast<std::size_t>(c.zeros)),
                  std::string(static_cast<std::size_t>(c.zeros), '\0'));
        const std::string& input = c.input == in48 ? d48 : d44;
        const std::string rest = input.substr(static_cast<std::size_t>(c.cut));
        // Converted samples can't be compared with the input, so only their length is checked.
        // Dividing by 4 first and multiplying by 4 last keeps whole frames: after a 10 ms cut,
        // 29520 frames give 27121.5, so 27121 frames or 108484 bytes.
        if (c.converted) {
            EXPECT_EQ(static_cast<std::int64_t>(data.size()),
                      c.zeros + static_cast<std::int64_t>(rest.size() / 4 * 147 / 160 * 4));
        } else {
            EXPECT_EQ(data.substr(static_cast<std::size_t>(c.zeros)), rest);
        }
        EXPECT_EQ(r.data_size, static_cast<std::int64_t>(data.size()));
        test::expect_sound_wav(r.output);
    }
}

// A positive delay is sox's pad, a negative one its trim, bit for bit.
TEST_F(WavPostTest, DelayIsSoxPadOrTrim) {
    test::require_tool("sox");
    const std::string in = write("in.wav", test::wav_of(test::tone(24000, 12000)));
    // At 48 kHz each millisecond is exactly 48 frames, so no rounding of part frames can make the
    // two tools differ. The longest cut, 333 ms, takes 15984 of the 24000 frames and leaves data
    // to compare.
    for (const int d : {80, 1, 250, -10, -1, -333}) {
        SCOPED_TRACE(d);
        const WavFileResult r = process(in, d);
        ASSERT_EQ(r.message, nullptr);
        const std::string theirs = dir + "/sox.wav";
        // sox takes seconds where the delay is in milliseconds: 80 becomes "pad 0.080000" and -10
        // becomes "trim 0.010000", which drops that much from the start.
        const std::string effect = d > 0 ? "pad " + std::to_string(d / 1000.0) : "trim " + std::to_string(-d / 1000.0);
        ASSERT_EQ(test::run_command("sox '" + in + "' '" + theirs + "' " + effect).status, 0);
        WavInput sox_in;
        // The check serves here as a parser: it finds the data in sox's file without assuming a
        // header of 44 bytes.
        ASSERT_EQ(wav_check_input(theirs, &sox_in), nullptr);
        const std::string sox_data = test::read_file(theirs).substr(static_cast<std::size_t>(sox_in.data_offset),
                                                                    static_cast<std::size_t>(sox_in.data_size));
        EXPECT_TRUE(test::data_of(test::read_file(r.output)) == sox_data);
    }
}

// Data of whole halves still gets its last frames out; a file that ends
// before its header says is converted as far as it goes; a cut longer than
// the data leaves an empty WAV.
TEST_F(WavPostTest, LastHalvesShortFilesAndLongCuts) {
    settings.SRC_Precision = 4;
    // Two channels of two halves, 16384 frames each, all at one constant level.
    const std::vector<std::int16_t> dc(2 * 2 * 16384, 10000);
    WavFileResult r = process(write("dc.wav", test::wav_of(dc)), 0);
    std::string data = test::data_of(test::read_file(r.output));
    // 32768 input frames give 30105.6, so 30105 output frames or 120420 bytes.
    ASSERT_EQ(data.size(), 2u * 16384 * 147 / 160 * 4);
    // The last frames stand where the input ends: about half the constant,
    // not the silence of a missing tail.
    const auto last = static_cast<std::int16_t>(static_cast<std::uint8_t>(data[data.size() - 4]) |
                                                static_cast<std::uint8_t>(data[data.size() - 3]) << 8);
    // At the input's end the filter has the constant on one side and silence on the other, which
    // gives around 5000 of the 10000. The bound of 3000 leaves room for the exact position of the
    // last frame.
    EXPECT_GT(last, 3000);
    test::expect_sound_wav(r.output);

    const std::string whole = test::wav_of(test::tone(40000, 5000));
    // 50000 bytes are 12500 frames of the 40000 that the header announces.
    const std::string cut = write("cut.wav", whole.substr(0, 44 + 50000));  // its header says 160000
    for (const int precision : {0, 3}) {
        settings.SRC_Precision = precision;
        r = process(cut, 20);
        ASSERT_EQ(r.message, nullptr);
        const std::int64_t zeros = precision ? 3528 : 3840;
        // The length follows the bytes found, not the header: 53840 bytes unconverted. Converted,
        // 12500 frames become 11484, and with the 3528 bytes of silence that is 49464.
        EXPECT_EQ(r.data_size, zeros + (precision ? 50000 / 4 * 147 / 160 * 4 : 50000));
        test::expect_sound_wav(r.output);
    }
    settings.SRC_Precision = 0;
    r = process(cut, -1000);  // 192000 bytes of 50000
    // Only the 44 header bytes remain; a cut past the end is neither an error nor a negative size.
    EXPECT_EQ(test::read_file(r.output).size(), 44u);
    EXPECT_EQ(r.data_size, 0);
    test::expect_sound_wav(r.output);
}

// Normalized after the delay, with and without conversion: sox finds the
// ratio's peak; the silence stays silence.
TEST_F(WavPostTest, NormalizationAfterwards) {
    set_normalization(1);
    // The ratio is a percentage of full scale: 60 means a peak near 19661 of 32768.
    settings.Norm_Ratio = 60;
    const std::string in = write("in.wav", test::wav_of(test::tone(60000, 4000)));
    for (const int precision : {0, 4}) {
        SCOPED_TRACE(precision);
        settings.SRC_Precision = precision;
        const WavFileResult r = process(in, 40);
        EXPECT_TRUE(r.normalization.passed);
        EXPECT_NEAR(test::sox_peak(r.output), 60 * 327.68, 1.0);
        const std::string data = test::data_of(test::read_file(r.output));
        // 40 ms of silence is 1764 frames or 7056 bytes at 44.1 kHz, and 1920 frames or 7680 bytes
        // at 48 kHz.
        const std::size_t zeros = precision ? 7056 : 7680;
        EXPECT_EQ(data.substr(0, zeros), std::string(zeros, '\0'));
        test::expect_sound_wav(r.output);
    }
}

TEST_F(WavPostTest, TheOutputNeverOverwritesItsInput) {
    const std::string bytes = test::wav_of(test::tone(1000, 1000));
    // The input already bears the name that base "x", 48 kHz and delay 0 produce, so input and
    // output would be one path.
    const std::string in = write("x 48KHz DELAY 0ms compensated.wav", bytes);
    set_wav_post_file(in, dir + "/x");
    EXPECT_STREQ(process_wav_file(0).message, WAV_MSG_SAME_FILE);
    // The refusal has to come before the output is opened, since opening it for writing would
    // empty the input.
    EXPECT_EQ(test::read_file(in), bytes);
}

TEST_F(WavPostTest, DelaysNamesAndBases) {
    // The limit of 10000000 ms is itself allowed; one step beyond gives 0, not the limit. Spaces
    // around the number and a plus sign are accepted, but trailing text such as "12ms" makes the
    // whole entry 0.
    const struct {
        const char* text;
        int delay;
    } texts[] = {{"0", 0},
                 {"80", 80},
                 {"-10", -10},
                 {"+7", 7},
                 {" 5 ", 5},
                 {"20000000", 0},
                 {"10000000", 10000000},
                 {"-10000001", 0},
                 {"abc", 0},
                 {"12ms", 0},
                 {"", 0},
                 {"-", 0},
                 {"99999999999999999999", 0}};
    for (const auto& t : texts) EXPECT_EQ(wav_delay_from_text(t.text), t.delay) << t.text;
    // Only the file's own name counts, not its directories, and a number too long for a delay is
    // treated as not found.
    const struct {
        const char* name;
        bool found;
        int delay;
    } names[] = {{"/v/VTS_01 T80 2_0ch 192Kbps DELAY -40ms.ac3.wav", true, -40},
                 {"track DELAY 80ms compensated.wav", true, 80},
                 {"/DELAY 5ms/plain.wav", false, 0},
                 {"no delay.wav", false, 0},
                 {"DELAY ms.wav", false, 0},
                 {"DELAY 123456789012ms.wav", false, 0}};
    for (const auto& n : names) {
        int d = 0;
        EXPECT_EQ(wav_delay_from_name(n.name, &d), n.found) << n.name;
        EXPECT_EQ(d, n.delay) << n.name;
    }
    // One extension is removed, in either case of letters: "b.wav.wav" keeps its inner ".wav".
    EXPECT_EQ(wav_output_base("/a/b.WAV"), "/a/b");
    EXPECT_EQ(wav_output_base("b.wav.wav"), "b.wav");
    EXPECT_EQ(wav_output_base("b"), "b");
    EXPECT_EQ(wav_output_base(".wav"), "");
    EXPECT_EQ(wav_queue_line({"in.wav", "out", -40}), "in.wav -40ms");
}

// The queue: refused files are not added, the 257th entry is refused, the
// thread processes every entry, shows FINISH and leaves the controls off;
// nothing is queued or started while it runs.
TEST_F(WavPostTest, TheQueueAndItsThread) {
    const std::string good = write("good.wav", test::wav_of(test::tone(2000, 1000)));
    const std::string mono = write("mono.wav", riff(chunk("fmt ", fmt_body(48000, 1)) + chunk("data", "abcd")));
    ASSERT_EQ(wav_queue_begin(), nullptr);
    EXPECT_STREQ(wav_queue_add(mono, dir + "/m", 0), WAV_MSG_FORMAT);
    // The index doubles as the delay, so an entry can still be recognised after others are
    // removed.
    for (int i = 0; i < WAV_QUEUE_MAX; ++i)
        ASSERT_EQ(wav_queue_add(good, dir + "/q" + std::to_string(i) + ".wav", i), nullptr);
    EXPECT_STREQ(wav_queue_room(), WAV_MSG_QUEUE_FULL);
    EXPECT_STREQ(wav_queue_add(good, dir + "/over", 0), WAV_MSG_QUEUE_FULL);
    ASSERT_EQ(wav_post.queue.size(), 256u);
    EXPECT_EQ(wav_post.queue[3].output_base, dir + "/q3");
    wav_queue_remove(0);
    // An index past the end changes nothing: the size falls by one for the two calls.
    wav_queue_remove(999);
    ASSERT_EQ(wav_post.queue.size(), 255u);
    EXPECT_EQ(wav_post.queue[0].delay_ms, 1);
    while (wav_post.queue.size() > 2) wav_queue_remove(2);
    // The loop above leaves the entries with delays 1 and 2, so this one becomes index 2 and three
    // results follow.
    wav_queue_add(good, dir + "/late", 30000000);  // taken as 0
    EXPECT_EQ(wav_post.queue[2].delay_ms, 0);

    // Switched on beforehand, so that finding them off at the end shows the run did it.
    door.controls_on = true;
    ASSERT_EQ(wav_queue_start(), nullptr);
    wait_for_wav_post();
    EXPECT_FALSE(wav_post_running());
    EXPECT_TRUE(wav_post.queue.empty());
    ASSERT_EQ(wav_post.results.size(), 3u);
    for (const auto& r : wav_post.results) {
        EXPECT_EQ(r.message, nullptr);
        test::expect_sound_wav(r.output);
    }
    EXPECT_EQ(wav_post.results[1].output, dir + "/q2 48KHz DELAY 2ms compensated.wav");
    EXPECT_EQ(door.information_text_of(INFO_REMAIN), "FINISH");
    EXPECT_FALSE(door.controls_on);
    EXPECT_EQ(wav_queue_start(), nullptr);  // nothing queued: nothing starts
}

// Stop during a conversion: the file ends after the current half, complete,
// and the queue ends after it.
TEST_F(WavPostTest, StopEndsTheFileAndTheQueue) {
    settings.SRC_Precision = 1;
    const std::string in = write("long.wav", test::wav_of(test::tone(200000, 3000)));
    ASSERT_EQ(wav_queue_begin(), nullptr);
    ASSERT_EQ(wav_queue_add(in, dir + "/first", 0), nullptr);
    ASSERT_EQ(wav_queue_add(in, dir + "/second", 0), nullptr);
    // The first half waits until the queue has been seen running, then stops it.
    std::atomic<int> reports{0};
    std::atomic<bool> seen{false};
    // The callback must run on the queue's thread: it spins until `seen` is set, which happens
    // only after `wav_queue_start` has returned. Reports with nothing done are passed over
    // uncounted, and the counter lets only the first real one stop the queue.
    set_wav_post_progress([&](const PassProgress& p) {
        if (p.done == 0 || ++reports != 1) return;
        while (!seen) platform::sleep_ms(1);
        stop_wav_post();
    });
    ASSERT_EQ(wav_queue_start(), nullptr);
    // The held callback keeps the queue running, so these three refusals don't depend on timing.
    EXPECT_STREQ(wav_queue_begin(), WAV_MSG_BUSY);
    EXPECT_STREQ(wav_queue_room(), WAV_MSG_BUSY);
    EXPECT_STREQ(wav_queue_start(), WAV_MSG_BUSY);
    // This must precede the wait below, or both threads would wait on each other for good.
    seen = true;
    wait_for_wav_post();
    ASSERT_EQ(wav_post.results.size(), 1u);
    const WavFileResult& r = wav_post.results[0];
    EXPECT_TRUE(r.stopped);
    // One half of 16384 frames gives 15052.8, so 15052 frames or 60208 bytes, out of an input of
    // over twelve halves.
    EXPECT_EQ(r.data_size, 16384 * 147 / 160 * 4);
    test::expect_sound_wav(r.output);
    EXPECT_NE(door.information_text_of(INFO_REMAIN), "FINISH");
}

}  // namespace

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "engine/open_set.h"
#include "engine/worker.h"
#include "input/bitstream.h"
#include "input/file_set.h"
#include "input/stream_builder.h"
#include "platform/window.h"

namespace {

using namespace input_test;

class FileSetTest : public ReaderFixture {
protected:
    // wait_for_worker with a deadline: a run that does not end fails the test
    // instead of hanging the suite.
    static void wait_for_worker_within(int seconds, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!worker_ended()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << what << ": the run did not end within " << seconds << " s";
                std::fprintf(stderr, "%s: the run hangs, stopping the test program\n", what);
                std::fflush(stderr);
                std::_Exit(1);
            }
            platform::wait_for_messages_or([] { return worker_ended(); }, 100);
        }
    }
    void open_and_wait(const std::string& name, int auto_increment) {
        open_input_files(name.c_str(), auto_increment);
        wait_for_worker_within(20, name.c_str());
    }
};

TEST_F(FileSetTest, NextNameNumbersOnAfterTheLastUnderscoreOfTheFilesName) {
    struct Case {
        const char* path;
        const char* next;  // nullptr: no next name
    };
    for (const Case& c : {
             Case{"VTS_01_1.VOB", "VTS_01_2.VOB"},
             Case{"/dvd/VIDEO_TS/VTS_01_9.VOB", "/dvd/VIDEO_TS/VTS_01_10.VOB"},
             Case{"clip_007.m2v", "clip_8.m2v"},
             Case{"clip_99", "clip_100"},
             Case{"movie.vob", nullptr},
             Case{"VTS_01_A.VOB", nullptr},
             Case{"title_.vob", nullptr},
             Case{"title_", nullptr},
             // Only the file's own name is numbered: an underscore of a directory
             // does not count, whether the path is full or relative.
             Case{"/d/DVD_1/movie.vob", nullptr},
             Case{"DVD_1/movie.vob", nullptr},
             Case{"/d/DVD_1/movie_x.vob", nullptr},
             Case{"/d/DVD_1/VTS_01_1.VOB", "/d/DVD_1/VTS_01_2.VOB"},
             Case{"DVD_1/VTS_01_1.VOB", "DVD_1/VTS_01_2.VOB"},
         }) {
        SCOPED_TRACE(c.path);
        std::string next = "unchanged";
        const bool found = next_file_name(c.path, &next);
        EXPECT_EQ(found, c.next != nullptr);
        if (c.next) {
            EXPECT_EQ(next, c.next);
        }
    }
}

TEST_F(FileSetTest, MapPositionKeepsAnOffsetAtAFilesEndInThatFile) {
    file_set.count = 4;
    file_set.sizes = {};
    file_set.sizes[0] = 1000;
    file_set.sizes[1] = 2048;
    file_set.sizes[2] = 0;
    file_set.sizes[3] = 500;
    struct Case {
        std::int64_t position;
        int file;
        std::int64_t offset, base;
    };
    for (const Case& c : {
             Case{0, 0, 0, 0}, Case{999, 0, 999, 0},
             Case{1000, 0, 1000, 0},  // at the end of file 0, not the start of file 1
             Case{1001, 1, 1, 1000}, Case{3048, 1, 2048, 1000}, Case{3049, 3, 1, 3048},  // past the empty file
             Case{3548, 3, 500, 3048}, Case{100000, 3, 100000 - 3048, 3048},  // beyond the set: stays in the last file
         }) {
        SCOPED_TRACE("position " + std::to_string(c.position));
        const MappedPosition m = map_position(c.position);
        EXPECT_EQ(m.file, c.file);
        EXPECT_EQ(m.offset, c.offset);
        EXPECT_EQ(m.base, c.base);
        EXPECT_EQ(position_of(m.file, 0) + m.offset, c.position) << "the reverse mapping";
    }
    file_set.count = 0;
}

TEST_F(FileSetTest, AutoIncrementOpensTheNumberedTitleUpToTheFirstMissingFile) {
    open_and_wait(test::fixture("title_1.VOB"), 1);
    ASSERT_EQ(file_set.count, 3);
    std::int64_t total = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(file_set.names[i], test::fixture("title_" + std::to_string(i + 1) + ".VOB"));
        EXPECT_EQ(file_set.sizes[i], static_cast<std::int64_t>(test::read_file(file_set.names[i]).size()));
        total += file_set.sizes[i];
    }
    EXPECT_EQ(file_set.sizes[1] % SECTOR_SIZE, 1000) << "the fixture's cut inside a sector";
    EXPECT_EQ(file_set.total_size, total);
    EXPECT_TRUE(platform::recorded_message_boxes().empty()) << "the missing number 4 ends the set silently";
}

TEST_F(FileSetTest, WithoutAutoIncrementOneFileIsOpened) {
    open_and_wait(test::fixture("title_1.VOB"), 0);
    EXPECT_EQ(file_set.count, 1);
    EXPECT_EQ(file_set.total_size, file_set.sizes[0]);
}

TEST_F(FileSetTest, BareNameIsTakenFromTheCurrentDirectory) {
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/clip_1.m2v", test::read_file(test::fixture("tiny.m2v")));
    test::write_file(dir + "/clip_2.m2v", test::read_file(test::fixture("tiny.m2v")));
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    open_and_wait("clip_1.m2v", 1);
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(file_set.count, 2);
    EXPECT_EQ(file_set.names[0], dir + "/clip_1.m2v");
    EXPECT_EQ(file_set.names[1], dir + "/clip_2.m2v");
}

// The set is the same however the first name is written, and an underscore
// of a directory never leads into another directory.
TEST_F(FileSetTest, TheSetDoesNotDependOnHowTheNameIsWritten) {
    const std::string dir = test::temp_dir();
    const std::string tiny = test::read_file(test::fixture("tiny.m2v"));
    for (const char* name : {"/DVD_1/movie.m2v", "/DVD_2/movie.m2v", "/DVD_1/clip_1.m2v", "/DVD_1/clip_2.m2v"}) {
        std::filesystem::create_directories(std::filesystem::path(dir + name).parent_path());
        test::write_file(dir + name, tiny);
    }
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const auto& [first, count] : {std::pair<std::string, int>{"DVD_1/movie.m2v", 1},
                                       {dir + "/DVD_1/movie.m2v", 1},
                                       {"DVD_1/clip_1.m2v", 2},
                                       {dir + "/DVD_1/clip_1.m2v", 2}}) {
        SCOPED_TRACE(first);
        open_and_wait(first, 1);
        EXPECT_EQ(file_set.count, count);
        close_input_files();
    }
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(FileSetTest, PathLongerThan259CharactersIsRefused) {
    const std::string dir = test::temp_dir();
    for (std::size_t length : {std::size_t(259), std::size_t(260)}) {
        SCOPED_TRACE("path of " + std::to_string(length) + " characters");
        close_input_files();
        platform::clear_recorded_message_boxes();
        const std::string path = dir + "/" + std::string(length - dir.size() - 1 - 4, 'a') + ".m2v";
        ASSERT_EQ(path.size(), length);
        test::write_file(path, test::read_file(test::fixture("tiny.m2v")));
        open_and_wait(path, 0);
        const auto boxes = platform::recorded_message_boxes();
        if (length <= MAX_PATH_LENGTH) {
            EXPECT_EQ(file_set.count, 1);
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_EQ(file_set.count, 0);
            ASSERT_EQ(boxes.size(), 1u);
        }
    }
    // Numbering on from a 259-character name gives a 260-character one; when
    // that file is not there the set simply ends.
    close_input_files();
    platform::clear_recorded_message_boxes();
    const std::string numbered = dir + "/" + std::string(259 - dir.size() - 1 - 6, 'b') + "_9.m2v";
    ASSERT_EQ(numbered.size(), 259u);
    test::write_file(numbered, test::read_file(test::fixture("tiny.m2v")));
    open_and_wait(numbered, 1);
    EXPECT_EQ(file_set.count, 1);
    EXPECT_TRUE(platform::recorded_message_boxes().empty());
}

// A set stops at 256 files; only a 257th file that is really there is worth a
// message.
TEST_F(FileSetTest, SetStopsAt256Files) {
    const std::string dir = test::temp_dir();
    const Bytes tiny = test::read_file(test::fixture("tiny.m2v"));
    for (int present : {256, 257}) {
        SCOPED_TRACE(std::to_string(present) + " numbered files present");
        close_input_files();
        platform::clear_recorded_message_boxes();
        for (int i = 1; i <= present; ++i)
            test::write_file(dir + "/s_" + std::to_string(i) + ".m2v", i == 1 ? tiny : "x");
        open_and_wait(dir + "/s_1.m2v", 1);
        EXPECT_EQ(file_set.count, MAX_INPUT_FILES);
        EXPECT_EQ(file_set.names[255], dir + "/s_256.m2v");
        EXPECT_EQ(platform::recorded_message_boxes().size(), present > MAX_INPUT_FILES ? 1u : 0u);
    }
}

// Inputs that are not streams at all must give runs that end.
TEST_F(FileSetTest, UnusableInputsEndCleanly) {
    const std::string dir = test::temp_dir();
    test::write_file(dir + "/empty.vob", "");
    Bytes noise;
    for (int i = 0; i < 3 * SECTOR_SIZE + 100; ++i) noise.push_back(static_cast<char>((i * 131 + 7) % 251));
    test::write_file(dir + "/noise.vob", noise);
    test::write_file(dir + "/pack_then_noise.vob", start_code(0xBA) + noise);
    test::write_file(dir + "/text.m2v", "not an MPEG stream\n");

    open_and_wait(dir, 0);
    EXPECT_EQ(file_set.count, 0) << "a directory is not opened";
    open_and_wait(dir + "/missing_1.vob", 1);
    EXPECT_EQ(file_set.count, 0);
    for (const char* name : {"empty.vob", "noise.vob", "pack_then_noise.vob", "text.m2v"}) {
        SCOPED_TRACE(name);
        close_input_files();
        open_and_wait(dir + "/" + name, 0);
        EXPECT_EQ(file_set.count, 1);
        EXPECT_EQ(run.decode_status, STATUS_END_OF_INPUT);
    }
}

// The low-level access read piece by piece: every read, position and seek is
// what the file itself says, across the pieces the reads are served from, at
// the end of the file and after it grows, and a file opened under a number
// just closed never hands out the old file's bytes.
TEST_F(FileSetTest, ReadsSeeksAndPositionsFollowTheFile) {
    const std::string dir = test::temp_dir();
    auto pattern = [](std::size_t size, int seed) {
        Bytes b(size, '\0');
        for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 131 + seed + (i >> 16)) & 0xFF);
        return b;
    };
    const Bytes a = pattern(300000, 1), b = pattern(5000, 2);
    test::write_file(dir + "/a.vob", a);
    test::write_file(dir + "/b.vob", b);
    use_files({dir + "/a.vob", dir + "/b.vob"}, 0);
    std::int64_t pos = 0;  // the model: where file 0 stands
    auto read = [&](int n) {
        std::string got(static_cast<std::size_t>(n), '\0');
        const int done = read_file(0, reinterpret_cast<std::uint8_t*>(got.data()), n);
        got.resize(static_cast<std::size_t>(done));
        const std::int64_t at = pos;
        pos += done;
        return std::make_pair(got, at);
    };
    struct Step {
        const char* what;
        std::int64_t seek;  // -1: read on from where it stands
        int bytes;
    };
    const Step steps[] = {
        {"first sector", 0, 2048},
        {"on, across the first piece", -1, 70000},
        {"a sector further", -1, 2048},
        {"back into the piece just read", 66000, 3000},
        {"odd offset", 131071, 1},
        {"far ahead", 262144, 2048},
        {"to the end, short", 299000, 4096},
        {"at the end", -1, 2048},
        {"behind the start of a piece", 65535, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.seek >= 0) {
            ASSERT_TRUE(seek_file(0, s.seek));
            pos = s.seek;
        }
        const auto [got, at] = read(s.bytes);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(s.bytes, static_cast<std::int64_t>(a.size()) - at));
        EXPECT_TRUE(got == a.substr(static_cast<std::size_t>(at), want)) << got.size() << " bytes at " << at;
        EXPECT_EQ(tell_file(0), pos);
        // The other file of the set reads undisturbed in between.
        ASSERT_TRUE(seek_file(1, 100));
        std::string other(10, '\0');
        ASSERT_EQ(read_file(1, reinterpret_cast<std::uint8_t*>(other.data()), 10), 10);
        EXPECT_EQ(other, b.substr(100, 10));
        EXPECT_EQ(tell_file(0), pos);
    }
    // A failed seek moves nothing.
    EXPECT_FALSE(seek_file(0, -5));
    EXPECT_EQ(tell_file(0), pos);

    // The file grows: what was the end reads on.
    ASSERT_TRUE(seek_file(0, static_cast<std::int64_t>(a.size()) - 10));
    pos = static_cast<std::int64_t>(a.size()) - 10;
    EXPECT_TRUE(read(100).first == a.substr(a.size() - 10));
    const Bytes more = pattern(3000, 3);
    {
        std::FILE* f = std::fopen((dir + "/a.vob").c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fwrite(more.data(), 1, more.size(), f);
        std::fclose(f);
    }
    EXPECT_TRUE(read(2048).first == more.substr(0, 2048));
    EXPECT_EQ(tell_file(0), static_cast<std::int64_t>(a.size()) + 2048);

    // The same number for another file, with no seek before the first read.
    ASSERT_TRUE(seek_file(0, 0));
    read(100);
    const int old_fd = file_set.fds[0];
    ::close(old_fd);
    const int fd = open_stream_file(dir + "/b.vob");
    ASSERT_EQ(fd, old_fd);
    file_set.fds[0] = fd;
    pos = 0;
    EXPECT_TRUE(read(200).first == b.substr(0, 200));
    EXPECT_EQ(tell_file(0), 200);
}

// The title is cut at a sector boundary and inside a sector: read through the
// reader, the set gives exactly the concatenation of its files.
TEST_F(FileSetTest, SplitTitleReadsAsTheConcatenationOfItsFiles) {
    std::vector<std::string> paths;
    Bytes whole;
    for (int i = 1; i <= 3; ++i) {
        paths.push_back(test::fixture("title_" + std::to_string(i) + ".VOB"));
        whole += test::read_file(paths.back());
    }
    use_files(paths, 0);
    ASSERT_EQ(file_set.total_size, static_cast<std::int64_t>(whole.size()));
    init_bitstream();
    const std::size_t before_end = whole.size() - 8;  // the window reaches the end of the set, not beyond
    for (std::size_t at = 0; at < before_end; at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, before_end - at);
        ASSERT_EQ(read_bytes(n), whole.substr(at, n)) << "bytes at " << at;
    }
    EXPECT_EQ(file_set.end_of_data, 0);
    EXPECT_EQ(file_set.current, 2);
    EXPECT_EQ(file_set.file_base, file_set.sizes[0] + file_set.sizes[1]);
    EXPECT_EQ(read_bytes(8), whole.substr(before_end));
    // Then the end, flagged, and nothing of the last file read again.
    Bytes end_codes;
    while (end_codes.size() < 100) end_codes += Bytes("\0\0\1\xB7", 4);
    EXPECT_EQ(read_bytes(100), end_codes);
    EXPECT_EQ(file_set.end_of_data, 1);
}

}  // namespace

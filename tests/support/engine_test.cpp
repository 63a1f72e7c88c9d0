/*
 * Implements the helpers that tests share: temporary files, shell commands, and a fixture that
 * brings the engine up and runs its worker. The fixture's run helpers start the worker and then
 * wait for it, so a test can read the engine's global state as soon as they return. Temporary
 * directories are recorded in one process-wide list, which the fixture empties at tear down and
 * the list's destructor empties at exit.
 */
#include "support/engine_test.h"

#include "engine/engine.h"
#include "output/bmp.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test {

namespace {
// The temporary directories made so far. Engine tests remove theirs at tear
// down; the rest (tests without the fixture) go when the process ends, so
// that no run leaves its files behind.
struct TempDirs {
    std::vector<std::string> dirs;
    void remove() {
        for (auto& d : dirs) {
            // The error code overload reports failure without throwing; an exception leaving the
            // destructor would end the process.
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
        dirs.clear();
    }
    ~TempDirs() { remove(); }
};
TempDirs& temp_dirs() {
    static TempDirs dirs;
    return dirs;
}
}  // namespace

std::string temp_dir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable copy that ends in a
    // null byte.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    temp_dirs().dirs.push_back(buf.data());
    return buf.data();
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Only standard output is captured, so a caller who wants errors too adds 2>&1. The status is -1
// if the pipe cannot be opened or the shell does not exit normally.
CommandResult run_command(const std::string& command) {
    CommandResult r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

void require_tool(const std::string& tool) {
    const CommandResult r = run_command("command -v " + tool + " >/dev/null 2>&1 && echo yes");
    ASSERT_EQ(r.out, "yes\n") << tool << " is needed by this test; `make test` installs it";
}

// Lines look like "2048,K__". Those without a comma or without K in the flags are skipped, and
// positions keep the order ffprobe prints them in.
std::vector<std::int64_t> ffprobe_key_frame_positions(const std::string& path) {
    const CommandResult r = run_command(
        "ffprobe -v error -select_streams v:0 -show_packets -show_entries "
        "packet=pos,flags -of csv=p=0 '" +
        path + "'");
    std::vector<std::int64_t> keys;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        if (line.substr(comma + 1).find('K') == std::string::npos) continue;
        keys.push_back(std::stoll(line.substr(0, comma)));
    }
    return keys;
}

void EngineTest::SetUp() {
    platform::set_message_boxes_quiet(true);
    fresh_engine();
}

// Also called in the middle of a test, to give each case an engine that carries nothing over from
// the case before.
void EngineTest::fresh_engine() {
    reset_engine_state();
    engine_init();
    door.slider = 0;
    door.controls_on = false;
    open_host_door(&door);
}

void EngineTest::TearDown() {
    // The engine is reset before the directories go, because the open set may lie in one of them.
    reset_engine_state();
    temp_dirs().remove();
}

void EngineTest::open_set(const std::string& path, int auto_increment) {
    open_input_files(path.c_str(), auto_increment);
    wait_for_worker();
}

void EngineTest::seek_to_sector(std::int32_t sector) {
    // Widened before multiplying: with sectors of 2048 bytes, sector 1048576 already starts at
    // 2^31, beyond a 32-bit int. If no run may start, the call only waits.
    if (run_may_start()) start_seek_run(std::int64_t(sector) * SECTOR_SIZE);
    wait_for_worker();
}

void EngineTest::range_run_over_first_file(FrameSink sink) {
    // Set before the worker starts and cleared only after it has ended, so that it sees the same
    // sink throughout.
    frame_sink = sink;
    run.mark_in = {0, 0};
    // The end mark lies past the data so that the run reaches the end of input: 5000 bytes end in
    // sector 2, and the mark is 4. A set must already be open for its size to be known.
    run.mark_out = {0, file_set.sizes[0] / 2048 + 2};
    run.process_mode = MODE_RANGE;
    start_worker();
    wait_for_worker();
    frame_sink = nullptr;
}

std::int64_t EngineTest::found_read_position() const { return size_before(run.start_file) + run.start_offset; }

}  // namespace test

// Shared ground of the fuzz targets: the engine is put back to its start-up
// state before every input, as the tests do, and inputs that the engine reads
// from files are written to a per-process file in /dev/shm (or /tmp).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <filesystem>

#include "engine/engine.h"
#include "engine/reset.h"
#include "input/file_set.h"
#include "platform/window.h"

namespace fuzz {

inline std::string scratch_dir() {
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(base) + "/kestrel-fuzz-" + std::to_string(getpid());
    }();
    return dir;
}

inline bool write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// A fresh engine without a window, message boxes recorded only.
inline void fresh_engine() {
    reset_engine_state();
    platform::set_message_boxes_quiet(true);
    platform::clear_recorded_message_boxes();
    engine_init();
}

// Writes the input to a scratch file and opens it, by hand, as the engine's
// one-file set (no run is started); false when that cannot be done.
inline bool open_as_file_set(const std::uint8_t* data, std::size_t size, const char* name) {
    const std::string dir = scratch_dir();
    static bool made = std::filesystem::create_directories(dir) || true;
    (void)made;
    const std::string path = dir + "/" + name;
    if (!write_bytes(path, data, size)) return false;
    fresh_engine();
    if (!add_input_file(path)) return false;
    measure_file_set();
    return true;
}

}  // namespace fuzz

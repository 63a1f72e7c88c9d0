// ThreadSanitizer makes decoding many times slower. Under it the threading
// tests decode the long streams only up to their third group of pictures,
// which holds every kind of picture and slice the rest of them does.
#pragma once

#include <string>

#include "support/engine_test.h"

#if defined(__SANITIZE_THREAD__)
#define KESTREL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTREL_UNDER_TSAN 1
#endif
#endif

namespace test {

#ifdef KESTREL_UNDER_TSAN
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif

// The fixture, or under ThreadSanitizer its first two groups of pictures as a
// file in dir: an elementary stream cut before the sequence header of the
// third; a program stream cut before the pack that holds its start, followed
// by the packs after the last video packet (the audio a VOB ends with).
inline std::string light_input(const char* name, const std::string& dir) {
    const std::string path = fixture(name);
    if (!under_tsan) return path;
    const std::string s = read_file(path);
    const std::string gop("\0\0\1\xB8", 4), sequence("\0\0\1\xB3", 4), pack("\0\0\1\xBA", 4);
    std::size_t at = s.find(gop);
    for (int n = 0; n < 2 && at != std::string::npos; ++n) at = s.find(gop, at + 4);
    if (at == std::string::npos) return path;
    std::string light;
    if (s.compare(0, 4, pack) == 0) {
        light = s.substr(0, at / 2048 * 2048);
        const std::size_t last_video = s.rfind(std::string("\0\0\1\xE0", 4));
        if (last_video != std::string::npos && last_video / 2048 * 2048 + 2048 < s.size())
            light += s.substr(last_video / 2048 * 2048 + 2048);
    } else {
        const std::size_t header = s.rfind(sequence, at);
        light = s.substr(0, header != std::string::npos && at - header < 400 ? header : at);
    }
    const std::string copy = dir + "/" + name;
    write_file(copy, light);
    return copy;
}

}  // namespace test

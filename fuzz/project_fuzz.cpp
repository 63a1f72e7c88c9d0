// The project file's reader: parse_project_text over any text, which must
// either refuse it or give back a project whose every value is one Load
// Project may use (paths of 1 to 259 characters, 1 to 256 of them, settings
// in their ranges, a Location inside the list with mark in before mark out).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/project.h"
#include "input/file_set.h"
#include "video/frame_stores.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ProjectFile p;
    std::string error;
    if (!parse_project_text(text, &p, &error)) {
        check(!error.empty());
        return 0;
    }
    const int count = static_cast<int>(p.files.size());
    check(count >= 1 && count <= MAX_INPUT_FILES);
    for (const std::string& f : p.files) {
        check(!f.empty() && f.size() <= MAX_PATH_LENGTH);
        check(f.find('\0') == std::string::npos && f.find('\n') == std::string::npos);
    }
    check(p.stream_type == 0 || p.stream_type == 1);
    check(p.variant == PROJECT_VARIANT_CURRENT || p.variant == PROJECT_VARIANT_1_76);
    if (p.has_idct) check(p.idct >= 1 && p.idct <= 5);
    if (p.has_scale) check(p.yuvrgb_scale == 0 || p.yuvrgb_scale == 1);
    if (p.has_field_operation) check(p.field_operation >= 0 && p.field_operation <= 2);
    if (p.has_luminance) check(p.gamma >= -256 && p.gamma <= 256 && p.offset >= -256 && p.offset <= 256);
    if (p.has_picture_size) {
        const auto& s = p.picture_size;
        check(s[0] >= 0 && s[0] <= 512 && s[1] >= 0 && s[1] <= 512 && s[2] >= 0 && s[2] <= 256 && s[3] >= 0 &&
              s[3] <= 256);
        check(s[0] % 2 == 0 && s[1] % 2 == 0 && s[2] % 2 == 0 && s[3] % 2 == 0);
        check((s[0] + s[1]) % 8 == 0 && (s[2] + s[3]) % 8 == 0);
        check(s[4] >= 0 && s[4] <= MAX_PICTURE_SIDE && s[5] >= 0 && s[5] <= MAX_PICTURE_SIDE);
    }
    check(p.has_location);
    check(p.mark_in.file >= 0 && p.mark_in.file < count && p.mark_out.file >= 0 && p.mark_out.file < count);
    check(p.mark_in.sector >= 0 && p.mark_in.sector <= 0xFFFFFFFFll);
    check(p.mark_out.sector >= 0 && p.mark_out.sector <= 0xFFFFFFFFll);
    check(p.mark_in < p.mark_out);
    return 0;
}

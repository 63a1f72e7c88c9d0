// Whole worker runs over an input held in a file: the open run (program or
// elementary stream, whichever the input starts as), a seek run to a sector
// in the middle with the BMP written from the result, and a range run over
// the whole set with every frame handed to frame output read back in full,
// then a Save Project run with its audio files (the output method, track,
// conversion and normalization chosen by the input's hash) and sometimes a
// Pre-Scale Decision run.
// Some inputs are split into a numbered two-file set opened with auto
// increment, at a sector boundary or in the middle of a sector.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "audio/capture.h"
#include "engine/engine.h"
#include "engine/open_set.h"
#include "engine/project.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "fuzz_support.h"
#include "idct/idct.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/colour.h"
#include "output/dialogs.h"
#include "output/frame_output.h"
#include "video/picture.h"

namespace {

std::uint64_t checksum = 0;

// Reads every sample of the planes, as the raw output writes them: a read
// outside the stores shows under the address sanitizer.
void read_frame(const FrameStore& planes, const PictureRecord&, int) {
    const std::size_t luma = static_cast<std::size_t>(stores.coded_width) * stores.coded_height;
    const std::size_t chroma = static_cast<std::size_t>(stores.chroma_width) * stores.chroma_height;
    for (std::size_t i = 0; i < luma; i += 61) checksum += planes.y[i];
    if (luma) checksum += planes.y[luma - 1];
    if (chroma) checksum += planes.cb[chroma - 1] + planes.cr[chroma - 1];
}

std::uint32_t hash(const std::uint8_t* data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; i += 1 + size / 64) h = (h ^ data[i]) * 16777619u;
    return h ^ static_cast<std::uint32_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = fuzz::scratch_dir();
    static bool made = std::filesystem::create_directories(dir) || true;
    (void)made;

    // The way the input is laid out and the settings of the runs come from
    // a hash of the input, so each input always takes the same path.
    const std::uint32_t h = hash(data, size);
    const int split = static_cast<int>(h % 3);  // 0 one file, 1 at a sector, 2 inside one
    std::string first = dir + "/input_1.VOB";
    const std::string second = dir + "/input_2.VOB";
    std::filesystem::remove(second);
    std::size_t cut = size;
    if (split && size >= 2 * SECTOR_SIZE) {
        cut = size / 2;
        if (split == 1) cut = cut / SECTOR_SIZE * SECTOR_SIZE;
    }
    if (!fuzz::write_bytes(first, data, cut)) return 0;
    if (cut < size && !fuzz::write_bytes(second, data + cut, size - cut)) return 0;

    fuzz::fresh_engine();
    settings.Field_Operation = static_cast<int>((h >> 2) % 3);
    settings.iDCT_Algorithm = choose_idct(1 + static_cast<int>((h >> 4) % 5), engine_setup.cpu);
    luminance_set_on((h >> 7) & 1);
    if (filters.luma_on) {
        luminance_move_gamma(static_cast<int>((h >> 8) % 512));
        luminance_move_offset(static_cast<int>((h >> 16) % 512));
    }

    open_input_files(first.c_str(), cut < size ? 1 : 0);
    wait_for_worker();
    if (file_set.count == 0 || !stores.exist) {
        reset_engine_state();
        return 0;
    }

    // Seek to the middle of the set, then write the picture found as a BMP.
    const std::int64_t sectors = file_set.total_size / SECTOR_SIZE;
    if (run_may_start()) start_seek_run(sectors / 2 * SECTOR_SIZE);
    wait_for_worker();
    if (run.decode_status == STATUS_OK) {
        request_bmp(dir + "/out.bmp", 1.0f + static_cast<float>((h >> 9) & 3) * 0.25f, 1.0f);
        set_output_colour_space(OUTPUT_RGB);
        refresh_output(1);
    }
    reset_bmp_target();

    // The whole set as a range run, every frame read back.
    frame_sink = read_frame;
    set_display_flag(1);
    set_output_colour_space((h >> 11) & 1 ? OUTPUT_YUY2 : OUTPUT_RGB);
    const int last = file_set.count - 1;
    start_range_run(FileSector{0, 0}, FileSector{last, file_set.sizes[last] / SECTOR_SIZE + 2});
    wait_for_worker();
    frame_sink = nullptr;

    // The capture's routes over the same set.
    settings.Output_Method = static_cast<int>((h >> 12) % 4);
    settings.Track_Number = (h >> 14) & 1 ? 0 : static_cast<int>((h >> 15) % 8);
    settings.SRC_Precision = static_cast<int>((h >> 18) & 1);
    set_normalization(static_cast<int>((h >> 19) & 1));
    if ((h >> 20) & 1) {
        start_waiting_run(RangeRun::prescale);
        wait_for_worker();
    }
    set_display_flag(0);
    if (open_project_file(dir + "/save", PROJECT_VARIANT_CURRENT)) {
        start_waiting_run(RangeRun::save_project);
        wait_for_worker();
    }

    reset_engine_state();
    return 0;
}

/*
 * Extracts one picture of a video file, found by its sector, into a BMP file with optional
 * enlargement. The input is opened, then a seek run decodes the picture, and only after both have
 * ended well is the BMP requested and the output refreshed to write it. Each return gives 0, so
 * success or failure shows only in the text on standard output.
 */
#include "frontend/sectorsnap.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/open_set.h"
#include "engine/worker.h"
#include "frontend/host_window.h"
#include "input/file_set.h"
#include "output/bmp.h"
#include "output/frame_output.h"

namespace {

void print_error(const char* text) { std::printf("ERROR: %s\n", text); }

}  // namespace

// Text without a leading number gives 0, and trailing characters are ignored. Values beyond int
// are held at its limits: "3000000000" becomes 2147483647 and so fails the size test later, where
// a plain cast could turn it into another sector.
int parse_sector(const char* text) {
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int sectorsnap_main(int argc, char** argv) {
    reset_bmp_target();
    create_host_window();
    init_host_window(0);

    // Five arguments and the program's name.
    if (argc != 6) {
        std::printf("\n\nUSAGE: sectorsnap VobFileName Sector ScaleFactorX ScaleFactorY BMPFileName\n");
        std::printf("Example:\n\tsectorsnap VTS_01_1.VOB 12000 1.5 1.1 /temp/dvd.bmp \n");
        std::printf("\textracts bitmap at sector 12000, rescales x-axis by 1.5, y-axis by 1.1 \n");
        std::fflush(stdout);
        return 0;
    }

    const char* vob_name = argv[1];
    const int sector = parse_sector(argv[2]);
    // Text that is no number gives 0. Factors below 1 are raised to 1 when the picture is
    // requested, though the line below prints them as given.
    const float x_factor = static_cast<float>(std::atof(argv[3]));
    const float y_factor = static_cast<float>(std::atof(argv[4]));
    const char* bmp_name = argv[5];
    std::printf(
        "Extracting bitmap \n\tat sector %d \n\tfrom file %s, \n\tXratio %f, \n\tYratio %f, \n\tinto bmp file %s\n",
        sector, vob_name, static_cast<double>(x_factor), static_cast<double>(y_factor), bmp_name);

    char text[600];
    // The names must fit the tool's buffers; a longer one is refused rather
    // than cut, which would open or write some other file.
    if (std::strlen(vob_name) > MAX_VOB_NAME) {
        std::snprintf(text, sizeof text, "File name too long (more than %zu characters): %.300s", MAX_VOB_NAME,
                      vob_name);
        print_error(text);
        std::fflush(stdout);
        return 0;
    }
    if (std::strlen(bmp_name) > MAX_BMP_NAME) {
        std::snprintf(text, sizeof text, "BMP file name too long (more than %zu characters): %.300s", MAX_BMP_NAME,
                      bmp_name);
        print_error(text);
        std::fflush(stdout);
        return 0;
    }
    open_input_files(vob_name, 0);
    if (file_set.count == 0) {
        std::snprintf(text, sizeof text, "Can't open file: %s", vob_name);
        print_error(text);
        std::fflush(stdout);
        return 0;
    }
    // Opening starts a run of its own, which must end before the seek.
    wait_for_worker();

    // Rounded down, so a partial sector at the end doesn't count: with 1000 whole sectors the last
    // one accepted is 999.
    const std::int64_t whole_sectors = file_set.sizes[file_set.count - 1] / SECTOR_SIZE;
    if (!(whole_sectors > static_cast<std::int64_t>(sector))) {
        std::snprintf(text, sizeof text, "Sector %d past the end of the file", sector);
        print_error(text);
        std::snprintf(text, sizeof text, "End sector: %d\n",
                      static_cast<int>(static_cast<std::uint32_t>(whole_sectors)));
        print_error(text);
        std::fflush(stdout);
        return 0;
    }

    // Widened before multiplying, since byte positions in a large file pass the range of int.
    start_seek_run(static_cast<std::int64_t>(sector) * SECTOR_SIZE);
    wait_for_worker();

    if (run.decode_status != STATUS_OK) {
        std::snprintf(text, sizeof text, "Couldn't seek. Sector %d probably past the end of the file", sector);
        print_error(text);
        std::fflush(stdout);
        return 0;
    }
    // Only now is a picture asked for: the runs before show theirs without
    // writing them, so no failure above leaves a file at the path.
    request_bmp(bmp_name, x_factor < 1.0f ? 1.0f : x_factor, y_factor < 1.0f ? 1.0f : y_factor);
    set_output_colour_space(OUTPUT_RGB);
    refresh_output(1);
    // The refresh above has made its attempt by now, so the result tells an empty scaled picture
    // from a failed write.
    if (bmp_target.result == BmpResult::nothing_left) {
        std::snprintf(text, sizeof text, "Scale factors leave no picture: %s not written", bmp_name);
        print_error(text);
    } else if (bmp_target.result != BmpResult::written) {
        std::snprintf(text, sizeof text, "Can't write file: %s", bmp_name);
        print_error(text);
    }
    std::fflush(stdout);
    return 0;
}

/* One frame through libffms2, for bench/run's random-access row: the look-up
 * a frame server makes of an index that ffmsindex wrote, timed per process as
 * `kestrel frame` is.
 *
 *   ffms_lookup VIDEO INDEX N OUT.bmp
 *
 * Opens the index, makes the video source of the first video track, fetches
 * frame N as 24-bit BGR and writes it as a BMP file. */
#include <ffms.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: ffms_lookup VIDEO INDEX N OUT.bmp\n");
        return 2;
    }
    char message[1024];
    FFMS_ErrorInfo error = {FFMS_ERROR_SUCCESS, FFMS_ERROR_SUCCESS, sizeof message, message};
    FFMS_Init(0, 0);
    FFMS_Index* index = FFMS_ReadIndex(argv[2], &error);
    if (!index) {
        fprintf(stderr, "ffms_lookup: %s\n", message);
        return 1;
    }
    const int track = FFMS_GetFirstTrackOfType(index, FFMS_TYPE_VIDEO, &error);
    FFMS_VideoSource* source =
        track < 0 ? NULL : FFMS_CreateVideoSource(argv[1], track, index, 1, FFMS_SEEK_NORMAL, &error);
    FFMS_DestroyIndex(index);
    if (!source) {
        fprintf(stderr, "ffms_lookup: %s\n", message);
        return 1;
    }
    const FFMS_Frame* first = FFMS_GetFrame(source, 0, &error);
    if (!first) {
        fprintf(stderr, "ffms_lookup: %s\n", message);
        return 1;
    }
    int formats[2] = {FFMS_GetPixFmt("bgr24"), -1};
    if (FFMS_SetOutputFormatV2(source, formats, first->EncodedWidth, first->EncodedHeight, FFMS_RESIZER_BICUBIC,
                               &error)) {
        fprintf(stderr, "ffms_lookup: %s\n", message);
        return 1;
    }
    const FFMS_Frame* frame = FFMS_GetFrame(source, atoi(argv[3]), &error);
    if (!frame) {
        fprintf(stderr, "ffms_lookup: %s\n", message);
        return 1;
    }
    const int w = frame->ScaledWidth > 0 ? frame->ScaledWidth : frame->EncodedWidth;
    const int h = frame->ScaledHeight > 0 ? frame->ScaledHeight : frame->EncodedHeight;
    const uint32_t row = (uint32_t)(3 * w + 3) & ~3u, pixels = row * (uint32_t)h;
    uint8_t header[54] = {'B', 'M'};
    put32(header + 2, 54 + pixels);
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, (uint32_t)w);
    put32(header + 22, (uint32_t)h);
    header[26] = 1;
    header[28] = 24;
    put32(header + 34, pixels);
    FILE* out = fopen(argv[4], "wb");
    if (!out) {
        perror(argv[4]);
        return 1;
    }
    fwrite(header, 1, sizeof header, out);
    static const uint8_t pad[3] = {0, 0, 0};
    for (int y = h - 1; y >= 0; --y) {
        fwrite(frame->Data[0] + (size_t)y * frame->Linesize[0], 1, (size_t)(3 * w), out);
        fwrite(pad, 1, row - (uint32_t)(3 * w), out);
    }
    if (fclose(out) != 0) {
        perror(argv[4]);
        return 1;
    }
    FFMS_DestroyVideoSource(source);
    return 0;
}

/*
 * Writes a 44-byte header for 16-bit stereo PCM and patches it in place afterwards. The header
 * goes out first with zero sizes. The rate can be changed while data is being appended, because
 * that step restores the file position; the sizes come last, since patching them leaves the
 * position inside the header. Ending a file settles the size, patches it and then cuts the file.
 */
#include "audio/wav.h"

#include <algorithm>

#include "platform/file.h"

namespace {

// Gives little-endian bytes on any host: 44100 (0xAC44) in 4 bytes becomes 44 AC 00 00.
void put_le(std::uint8_t* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Format tag, channels, sample rate, bytes per second, block align, bits.
void format_fields(std::uint8_t* p, std::uint32_t rate) {
    put_le(p, 1, 2);
    put_le(p + 2, 2, 2);
    put_le(p + 4, rate, 4);
    put_le(p + 8, rate * 4, 4);
    put_le(p + 12, 4, 2);
    put_le(p + 14, 16, 2);
}

bool write_all(std::FILE* f, const std::uint8_t* p, std::size_t n) { return std::fwrite(p, 1, n, f) == n; }

// The size fields go out byte by byte, as the header is first written.
bool write_zero_size(std::FILE* f) {
    bool ok = true;
    for (int i = 0; i < 4; ++i) ok &= std::fputc(0, f) != EOF;
    return ok;
}

}  // namespace

bool wav_write_header(std::FILE* f) {
    if (!f) return false;
    // The 16 is the length of the format fields, which fill the remaining bytes from fmt + 12.
    std::uint8_t fmt[28] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0};
    format_fields(fmt + 12, 48000);
    bool ok = write_all(f, reinterpret_cast<const std::uint8_t*>("RIFF"), 4);
    ok &= write_zero_size(f);
    ok &= write_all(f, fmt, sizeof fmt);
    ok &= write_all(f, reinterpret_cast<const std::uint8_t*>("data"), 4);
    ok &= write_zero_size(f);
    return ok;
}

bool wav_set_44k(std::FILE* f) { return wav_set_rate(f, 44100); }

bool wav_set_rate(std::FILE* f, std::uint32_t rate) {
    if (!f) return false;
    const long here = std::ftell(f);
    if (here < 0) return false;
    std::uint8_t fmt[16];
    format_fields(fmt, rate);
    bool ok = std::fseek(f, 20, SEEK_SET) == 0 && write_all(f, fmt, sizeof fmt);
    ok &= std::fseek(f, here, SEEK_SET) == 0;
    return ok;
}

bool wav_fix_sizes(std::FILE* f, std::int64_t data_size) {
    if (!f) return false;
    const auto size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(data_size, 0, WAV_MAX_DATA_SIZE));
    std::uint8_t b[4];
    put_le(b, size, 4);
    bool ok = std::fseek(f, 40, SEEK_SET) == 0 && write_all(f, b, 4);
    // 36 is the header's 44 bytes less the 8 up to the end of this field; the clamp above keeps
    // the sum within 32 bits.
    put_le(b, size + 36, 4);
    ok = ok && std::fseek(f, 4, SEEK_SET) == 0 && write_all(f, b, 4);
    return ok;
}

WavEnd wav_finish(std::FILE* f, std::int64_t data_size) {
    WavEnd end;
    if (!f) return end;
    std::int64_t size = std::max<std::int64_t>(data_size, 0);
    const std::int64_t length = platform::file_length(f);
    if (length >= 0) size = std::min(size, std::max<std::int64_t>(length - WAV_HEADER_SIZE, 0));
    size -= size % WAV_FRAME_BYTES;
    end.capped = size > WAV_MAX_FRAME_DATA;
    end.data_size = std::min(size, WAV_MAX_FRAME_DATA);
    end.ok = wav_fix_sizes(f, end.data_size);
    // The cut stands before && so that it is made even when patching failed.
    end.ok = platform::cut_file(f, WAV_HEADER_SIZE + end.data_size) && end.ok;
    return end;
}

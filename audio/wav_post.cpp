/*
 * Runs a queue of WAV files through delay compensation, optional rate conversion and normalization
 * on a background thread. The main thread fills the queue, checking each input as it is added, and
 * wav_queue_start hands it to wav_post_main, which calls set_wav_post_file and then
 * process_wav_file for each entry. Both threads share wav_post without a lock: the running flag
 * keeps the queue functions from changing the queue meanwhile, and the stop flag and progress
 * counters are atomic. A reset must stop the thread and wait for it before it clears that state.
 */
#include "audio/wav_post.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "audio/capture.h"
#include "audio/resample.h"
#include "audio/wav.h"
#include "engine/host_door.h"
#include "engine/info.h"
#include "engine/settings.h"
#include "engine/worker.h"
#include "input/file_set.h"
#include "platform/clock.h"
#include "platform/riff.h"
#include "platform/window.h"

WavPostState wav_post;
platform::WorkerThread wav_post_thread;

namespace {

constexpr int HALF_BYTES = SRC_HALF_FRAMES * 4;  // one half of the converter's ring

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Bytes of d milliseconds at 44.1 kHz: truncate(d x 176.4) in whole frames,
// counted in integers (176.4 has no exact double).
std::int64_t bytes_at_44k(std::int64_t ms) { return ms * 1764 / 10 & ~std::int64_t{3}; }

// Writes n zero bytes in blocks of up to 65536, so 150000 go out as 65536, 65536 and 18928. n of
// zero or less writes nothing and succeeds; a short write ends it with false.
bool write_zeros(std::FILE* f, std::int64_t n) {
    static const std::uint8_t zeros[65536] = {};
    while (n > 0) {
        const auto k = static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof zeros));
        if (std::fwrite(zeros, 1, k, f) != k) return false;
        n -= static_cast<std::int64_t>(k);
    }
    return true;
}

// Publishes the counters before calling the hook, and serves both as the callback of
// normalize_file and as the conversion loop's own report.
void report(const PassProgress& p) {
    wav_post.done = p.done;
    wav_post.total = p.total;
    report_pass_progress(p, wav_post.progress);
}

void wav_post_main() {
    // The stop flag was cleared as the queue started (a Stop pressed since counts).
    host_door().controls_enabled(false);
    for (std::size_t i = 0; i < wav_post.queue.size() && !wav_post.stop; ++i) {
        // The reference stays valid for the whole file because add, remove and begin all refuse
        // while running is set.
        const WavQueueEntry& e = wav_post.queue[i];
        wav_post.file_index = static_cast<int>(i);
        set_wav_post_file(e.input, e.output_base);
        wav_post.results.push_back(process_wav_file(e.delay_ms));
    }
    const bool stopped = wav_post.stop != 0;
    wav_post.queue.clear();
    if (!stopped) info_set_text(INFO_REMAIN, "FINISH");
    host_door().range_run_finished(stopped);  // to the front, the beep unless stopped
    // The queue kept its own table, so an open set is still there: its
    // controls come back, as at the end of a run.
    host_door().controls_enabled(file_set.count > 0);
    // Cleared last: from here the main thread may change the queue again, so this thread must be
    // done with it.
    wav_post.running = 0;
}

}  // namespace

void reset_wav_post() {
    stop_wav_post();
    wait_for_wav_post();
    wav_post.queue.clear();
    wav_post.input_name.clear();
    wav_post.output_base.clear();
    wav_post.results.clear();
    wav_post.running = 0;
    wav_post.stop = 0;
    wav_post.file_index = 0;
    wav_post.done = 0;
    wav_post.total = 0;
    wav_post.progress = nullptr;
}

const char* wav_check_input(const std::string& path, WavInput* input) {
    platform::RiffReader riff;
    platform::RiffChunk fmt, data;
    if (!riff.open(path) || !riff.descend_form("WAVE") || !riff.find_chunk("fmt ", &fmt)) return WAV_MSG_FORMAT;
    if (fmt.size > WAV_FORMAT_CHUNK_MAX) return WAV_MSG_FORMAT_CHUNK;
    // Only the PCM fields are needed; an extension after them is not read.
    std::uint8_t f[16];
    if (fmt.size < 16 || riff.read(fmt, f, sizeof f) != sizeof f) return WAV_MSG_FORMAT;
    // A block of 4 bytes over 2 channels already means 16 bits a sample, so the field for the
    // sample width is not tested.
    const int tag = le16(f), channels = le16(f + 2), block_align = le16(f + 12);
    const std::uint32_t rate = le32(f + 4);
    if (tag != 1 || channels != 2 || block_align != 4 || (rate != 48000 && rate != 44100)) return WAV_MSG_FORMAT;
    riff.ascend(fmt);
    // The data chunk after the format, or (written in the other order) before it.
    if (!riff.find_chunk("data", &data)) {
        riff.rewind_form();
        if (!riff.find_chunk("data", &data)) return WAV_MSG_FORMAT;
    }
    if (input) {
        input->sample_rate = static_cast<int>(rate);
        input->data_offset = data.data_offset;
        input->stated_size = data.size;
        // A chunk that claims 4000 bytes at offset 44 of a 1044-byte file gives 1000; an offset
        // past the end of the file gives 0, not a negative size.
        input->data_size = std::clamp<std::int64_t>(riff.file_length() - data.data_offset, 0, data.size);
    }
    return nullptr;
}

int wav_delay_from_text(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    long long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v cannot overflow however long the number is: 10000000
        // passes, 10000001 returns 0.
        if (v > WAV_DELAY_LIMIT) return 0;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return 0;
    return static_cast<int>(negative ? -v : v);
}

bool wav_delay_from_name(const std::string& path, int* delay_ms) {
    const std::string name = std::filesystem::path(path).filename().string();
    // A match that is not followed by a number and "ms" does not end the search; the first
    // complete one wins. "DELAY x DELAY -80ms.wav" gives -80.
    for (std::size_t at = name.find("DELAY "); at != std::string::npos; at = name.find("DELAY ", at + 1)) {
        std::size_t i = at + 6;
        const std::size_t digits_from = i + (i < name.size() && name[i] == '-');
        std::size_t j = digits_from;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) ++j;
        if (j == digits_from || name.compare(j, 2, "ms") != 0) continue;
        const int d = wav_delay_from_text(name.substr(i, j - i).c_str());
        if (d == 0 && j - digits_from > 8) continue;  // beyond the limit
        *delay_ms = d;
        return true;
    }
    return false;
}

std::string wav_output_base(const std::string& chosen) {
    if (chosen.size() >= 4) {
        std::string end = chosen.substr(chosen.size() - 4);
        for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (end == ".wav") return chosen.substr(0, chosen.size() - 4);
    }
    return chosen;
}

std::string wav_output_name(const std::string& base, bool at_44k, int delay_ms) {
    return base + (at_44k ? " 44.1KHz" : " 48KHz") + " DELAY " + std::to_string(delay_ms) + "ms compensated.wav";
}

std::string wav_queue_line(const WavQueueEntry& entry) {
    return entry.input + " " + std::to_string(entry.delay_ms) + "ms";
}

const char* wav_queue_begin() {
    if (wav_post_running() || !worker_ended()) return WAV_MSG_BUSY;
    wav_post.queue.clear();
    return nullptr;
}

const char* wav_queue_room() {
    if (wav_post_running()) return WAV_MSG_BUSY;
    if (static_cast<int>(wav_post.queue.size()) >= WAV_QUEUE_MAX) return WAV_MSG_QUEUE_FULL;
    return nullptr;
}

const char* wav_queue_add(const std::string& input, const std::string& output_base, int delay_ms) {
    if (const char* refused = wav_queue_room()) return refused;
    if (const char* refused = wav_check_input(input, nullptr)) return refused;
    if (delay_ms > WAV_DELAY_LIMIT || delay_ms < -WAV_DELAY_LIMIT) delay_ms = 0;
    wav_post.queue.push_back({input, wav_output_base(output_base), delay_ms});
    return nullptr;
}

void wav_queue_remove(int index) {
    if (wav_post_running() || index < 0 || index >= static_cast<int>(wav_post.queue.size())) return;
    wav_post.queue.erase(wav_post.queue.begin() + index);
}

const char* wav_queue_start() {
    if (wav_post_running()) return WAV_MSG_BUSY;
    // An empty queue is not an error: nothing starts, and the results of the last queue stay.
    if (wav_post.queue.empty()) return nullptr;
    wait_for_worker();
    wait_for_wav_post();  // the last queue's thread, ended but not yet joined
    wav_post.results.clear();
    wav_post.stop = 0;
    // Set before the thread exists, so a second start or an edit of the queue is refused from this
    // moment on, not from when the thread gets going.
    wav_post.running = 1;
    wav_post_thread.start(wav_post_main);
    return nullptr;
}

void set_wav_post_progress(ProgressHook hook) {
    // A hook offered while a queue runs is dropped without notice, since that thread may be
    // calling the present one.
    if (!wav_post_running()) wav_post.progress = std::move(hook);
}

void stop_wav_post() { wav_post.stop = 1; }

bool wav_post_running() { return wav_post.running != 0; }

void wait_for_wav_post() {
    if (!wav_post_thread.started()) return;
    platform::wait_for_messages_or([] { return wav_post_thread.ended(); }, UINT_MAX);
}

void set_wav_post_file(const std::string& input, const std::string& output_base) {
    wav_post.input_name = input;
    wav_post.output_base = output_base;
}

WavFileResult process_wav_file(int d) {
    // As the dialog reads it: hours of silence from a stray digit are no delay.
    if (d > WAV_DELAY_LIMIT || d < -WAV_DELAY_LIMIT) d = 0;
    WavFileResult result;
    result.input = wav_post.input_name;
    reset_audio_peak();
    info_set_text(INFO_STATUS, "");
    wav_post.done = 0;
    wav_post.total = 0;
    if (wav_post.progress) wav_post.progress(PassProgress{});

    WavInput in_format;
    if ((result.message = wav_check_input(wav_post.input_name, &in_format))) return result;
    std::int64_t O = in_format.data_offset, S = in_format.data_size;
    // Only a 48 kHz input with SRC_Precision at 0 gives a 48 kHz output. A 44.1 kHz input is never
    // converted, whatever the setting.
    const bool at_44k = settings.SRC_Precision != 0 || in_format.sample_rate == 44100;
    const bool convert = settings.SRC_Precision != 0 && in_format.sample_rate == 48000;
    const std::string path = wav_output_name(wav_post.output_base, at_44k, d);
    std::error_code same_error;
    // Must come before fopen, whose "wb" would empty the input. It compares the files themselves,
    // so another spelling of the path is caught too; an output that does not exist yet gives
    // false.
    if (std::filesystem::equivalent(path, wav_post.input_name, same_error)) {
        result.message = WAV_MSG_SAME_FILE;
        return result;
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        result.message = WAV_MSG_CREATE;
        return result;
    }
    result.output = path;
    bool ok = wav_write_header(out);
    // The call stands left of ok so that it runs even after an earlier failure; the later steps
    // are written the same way.
    if (at_44k) ok = wav_set_44k(out) && ok;

    // The silence at the output's rate; the cut at the input's.
    std::int64_t Z = 0;
    if (d > 0) {
        // For 80 ms this is 15360 bytes at 48 kHz (48 frames of 4 bytes each millisecond) and
        // 14112 at 44.1 kHz.
        Z = at_44k ? bytes_at_44k(d) : std::int64_t{d} * 192;
        ok = write_zeros(out, Z) && ok;
    } else {
        const std::int64_t C = in_format.sample_rate == 44100 ? bytes_at_44k(-std::int64_t{d}) : -std::int64_t{d} * 192;
        // A cut longer than the audio leaves a file without audio data and sets no message. A cut
        // of exactly S goes on below with nothing left to copy.
        if (C > S) {
            result.data_size = wav_finish(out, 0).data_size;
            std::fclose(out);
            return result;
        }
        O += C;
        S -= C;
    }

    std::FILE* in = std::fopen(wav_post.input_name.c_str(), "rb");
    std::int64_t data = 0;  // bytes after the silence
    if (convert) {
        result.converted = true;
        src_init(SrcWrites::always);
        std::vector<std::uint8_t> half(HALF_BYTES);
        std::int64_t n = S;
        const std::uint32_t start = platform::time_ms();
        if (!in || std::fseek(in, static_cast<long>(O), SEEK_SET) != 0) n = 0;
        while (n > 0 && !wav_post.stop) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, HALF_BYTES));
            const std::size_t got = std::fread(half.data(), 1, want, in);
            src_feed(out, static_cast<int>(got), half.data());
            n -= static_cast<std::int64_t>(got);
            report({S - n, S, platform::time_ms() - start, false});
            if (got < want) break;  // the file ends before its header says
        }
        result.stopped = n > 0 && wav_post.stop;
        // The last frames' response comes out even when the data filled the
        // last half exactly; the tail past the duration is cut below.
        src_finish(out);
        ok = !resampler.write_failed && ok;
        data = src_output_frames(resampler.fed) * 4;
        NormalizeRequest norm;
        norm.name = path.c_str();
        norm.output = out;
        // The converted audio is already in the output, so it is normalized in place: both offsets
        // skip the header and the silence.
        norm.input_offset = norm.output_offset = WAV_HEADER_SIZE + Z;
        norm.length = data;
        norm.progress = report;
        result.normalization = normalize_file(norm);
    } else {
        // Here normalize_file also does the copying, from the input after any cut to the output
        // after any silence. A Stop shortens it, so the size comes from what it wrote, not from S.
        NormalizeRequest norm;
        norm.input = in;
        norm.input_offset = O;
        norm.output = out;
        norm.output_offset = WAV_HEADER_SIZE + Z;
        norm.length = S;
        norm.stop = &wav_post.stop;
        norm.progress = report;
        result.normalization = normalize_file(norm);
        data = result.normalization.written;
        result.stopped = result.normalization.stopped;
    }
    ok = !result.normalization.write_failed && ok;
    if (in) std::fclose(in);
    const WavEnd end = wav_finish(out, Z + data);
    result.data_size = end.data_size;
    if (end.capped) result.message = WAV_MSG_TOO_LONG;
    // fclose is called first so that it happens whatever failed before; its result counts because
    // buffered data may only reach the disk there.
    ok = std::fclose(out) == 0 && end.ok && ok;
    if (!ok && !result.message) result.message = WAV_MSG_WRITE;
    return result;
}

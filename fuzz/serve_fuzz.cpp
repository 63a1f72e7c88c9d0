// kestrel serve's request parser and line framing over any bytes, as a
// client might send them: the input is fed to a connection's line reader in
// pieces whose sizes its first bytes choose, and every line that comes out is
// parsed. A refusal must say why; an accepted request must carry only what
// the server may act on (names inside their buffers, no control characters,
// numbers in range), and must come back the same when written again with
// quote_serve_word. No engine state, no files.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/sectorsnap.h"
#include "frontend/serve_protocol.h"
#include "input/file_set.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool clean(const std::string& s) {
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
    }
    return true;
}

bool reply_clean(const std::string& s) {
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

std::string written_again(const ServeRequest& r) {
    switch (r.verb) {
        case ServeVerb::open: {
            std::string line = "open";
            for (const std::string& f : r.files) line += " " + quote_serve_word(f);
            return line;
        }
        case ServeVerb::seek:
            return "seek " + std::to_string(r.sector) + (r.has_bmp ? " " + quote_serve_word(r.bmp) : "");
        case ServeVerb::command:
            return "command " + std::to_string(r.command) + (r.has_answer ? " " + quote_serve_word(r.answer) : "");
        case ServeVerb::info: return "info " + std::to_string(r.info_field);
        case ServeVerb::status: return "status";
        case ServeVerb::quit: return "quit";
    }
    return "";
}

void check_line(const std::string& line) {
    check(line.size() < SERVE_MAX_LINE);
    check(line.find('\n') == std::string::npos);
    const ServeParse p = parse_serve_request(line);
    if (!p.ok) {
        check(!p.error.empty() && reply_clean(p.error));
        return;
    }
    const ServeRequest& r = p.request;
    switch (r.verb) {
        case ServeVerb::open:
            check(!r.files.empty() && r.files.size() <= SERVE_MAX_FILES);
            for (const std::string& f : r.files) check(!f.empty() && f.size() <= MAX_PATH_LENGTH && clean(f));
            break;
        case ServeVerb::seek:
            if (r.has_bmp) check(!r.bmp.empty() && r.bmp.size() <= MAX_BMP_NAME && clean(r.bmp));
            check(std::isfinite(r.x_factor) && std::isfinite(r.y_factor));
            break;
        case ServeVerb::command:
            check(r.command >= 0 && r.command <= 65535);
            if (r.has_answer) check(!r.answer.empty() && r.answer.size() <= MAX_PATH_LENGTH && clean(r.answer));
            break;
        case ServeVerb::info: check(r.info_field >= 1016 && r.info_field <= 1033); break;
        default: break;
    }
    // Written again, the request reads the same (the factors aside, whose
    // decimal form is the client's).
    const std::string again = written_again(r);
    if (again.size() >= SERVE_MAX_LINE) return;
    const ServeParse q = parse_serve_request(again);
    check(q.ok);
    check(q.request.verb == r.verb && q.request.files == r.files && q.request.sector == r.sector &&
          q.request.has_bmp == r.has_bmp && q.request.bmp == r.bmp && q.request.command == r.command &&
          q.request.has_answer == r.has_answer && q.request.answer == r.answer && q.request.info_field == r.info_field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes of piece sizes, then the bytes of the connection.
    if (size < 2) return 0;
    const std::size_t small = 1 + data[0] % 64, large = 1 + data[1] * 32;
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    const std::size_t n = size - 2;

    ServeLineReader reader;
    std::size_t at = 0, piece = 0, too_long = 0;
    std::string line;
    while (at < n) {
        std::size_t take = (piece++ % 2 ? large : small);
        if (take > n - at) take = n - at;
        if (take > reader.room()) take = reader.room();
        if (take == 0) {
            check(reader.has_line());  // full only with a whole line waiting
        } else {
            if (reader.feed(bytes + at, take)) ++too_long;
            at += take;
        }
        check(reader.held() <= SERVE_MAX_LINE);
        while (reader.next_line(&line)) check_line(line);
    }
    // Every overlong line is reported once: as many reports as runs of
    // SERVE_MAX_LINE or more bytes without a line feed could make, no more.
    check(too_long <= n / SERVE_MAX_LINE + 1);

    // The whole input as one word: quoted, it splits back to itself.
    const std::string word(bytes, n);
    if (clean(word) && !word.empty()) {
        std::vector<std::string> words;
        std::string why;
        check(split_serve_words(quote_serve_word(word), &words, &why));
        check(words.size() == 1 && words[0] == word);
    }
    return 0;
}

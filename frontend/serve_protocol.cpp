/*
 * Turns the bytes a client sends into lines, and each line into a checked request. ServeLineReader
 * holds the received bytes: the server feeds it, then takes out one line at a time, and
 * parse_serve_request splits that line into words and checks them against the form of the verb. A
 * request comes back either complete with ok set, or as a refusal carrying its reason. Only
 * syntax, lengths and ranges are judged here; whether a file opens or a command exists is left to
 * the code that carries the request out.
 */
#include "frontend/serve_protocol.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "frontend/sectorsnap.h"
#include "input/file_set.h"

namespace {

// No id may be 0: serve_info_field returns 0 for a name it does not find.
struct FieldName {
    const char* name;
    int id;
};

// The information window's fields (engine/info.h), by what they show.
const FieldName FIELDS[] = {
    {"coded", 1016},      {"playback", 1017},    {"frame_rate", 1018},   {"vob_id", 1019}, {"cell_id", 1020},
    {"video_type", 1021}, {"frame_type", 1022},  {"aspect_ratio", 1023}, {"remain", 1024}, {"elapsed", 1025},
    {"size", 1026},       {"file_number", 1027}, {"fps", 1028},          {"audio", 1029},  {"timestamp", 1030},
    {"info", 1032},       {"bitrate", 1033},
};

// The tab is left out because it separates words. Bytes from 0x80 up are not controls, so UTF-8
// file names pass.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A whole decimal number inside [low, high]; nothing else, no sign but '-'.
bool parse_whole(const std::string& text, long long low, long long high, long long* value) {
    if (text.empty()) return false;
    long long v = 0;
    const char* end = text.data() + text.size();
    // from_chars skips no leading blanks and stops at the first character it cannot use, so "12x"
    // leaves ptr before end and is refused. A number too big for long long comes back as an error
    // in ec.
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end || v < low || v > high) return false;
    *value = v;
    return true;
}

// A finite decimal number ("1.5", "2", "1e1"); not "nan", "inf", hex or "".
bool parse_factor(const std::string& text, float* value) {
    if (text.empty()) return false;
    float v = 0.0f;
    const char* end = text.data() + text.size();
    // The general format still accepts "inf" and "nan", hence the isfinite test. Of "0x10" it
    // reads only the 0, and the ptr test refuses the rest.
    const auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
    if (ec != std::errc() || ptr != end || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// ok keeps its default here; only the end of parse_serve_request sets it to true.
ServeParse refuse(std::string why) {
    ServeParse p;
    p.error = std::move(why);
    return p;
}

}  // namespace

// The line open "my file" b gives three words: open, my file, b. A pair of quotes with nothing
// between gives an empty word, which callers must check for. On failure, words may still hold
// those split before the error.
bool split_serve_words(std::string_view line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = line[i];
                if (is_control(static_cast<unsigned char>(c))) {
                    *error = "control character in the request";
                    return false;
                }
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (c == '\\') {
                    // The length test comes first, so a backslash that ends the line is refused
                    // without reading past it. Outside quotes a backslash is an ordinary
                    // character.
                    if (i + 1 >= n || (line[i + 1] != '"' && line[i + 1] != '\\')) {
                        *error = "bad escape in a quoted word (only \\\" and \\\\)";
                        return false;
                    }
                    word += line[i + 1];
                    i += 2;
                    continue;
                }
                word += c;
                ++i;
            }
            if (!closed) {
                *error = "unterminated quote";
                return false;
            }
            // Without this, "a"b would silently become two words.
            if (i < n && !is_blank(line[i])) {
                *error = "a quoted word must end at a blank";
                return false;
            }
        } else {
            while (i < n && !is_blank(line[i])) {
                const char c = line[i];
                if (is_control(static_cast<unsigned char>(c))) {
                    *error = "control character in the request";
                    return false;
                }
                if (c == '"') {
                    *error = "quote inside a word";
                    return false;
                }
                word += c;
                ++i;
            }
        }
        words->push_back(std::move(word));
    }
    return true;
}

// The inverse of split_serve_words for a word without control characters. A backslash alone does
// not force quotes, since the splitter takes it literally in a bare word; once quoted, it must be
// doubled. An empty word must be quoted or it would vanish.
std::string quote_serve_word(std::string_view word) {
    bool bare = !word.empty();
    for (const char c : word)
        if (is_blank(c) || c == '"' || is_control(static_cast<unsigned char>(c))) bare = false;
    if (bare) return std::string(word);
    std::string q = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Takes the name or the id in decimal, so "coded" and "1016" both give 1016. The id is compared as
// text: "01016" is not found.
int serve_info_field(std::string_view name) {
    for (const FieldName& f : FIELDS)
        if (name == f.name || name == std::to_string(f.id)) return f.id;
    return 0;
}

std::string serve_info_field_names() {
    std::string names;
    for (const FieldName& f : FIELDS) {
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return names;
}

// Returns true once for each overlong line, at the moment it is given up. Bytes beyond room() are
// dropped without notice, so the caller must pass no more than that, as read_from does by limiting
// its recv.
bool ServeLineReader::feed(const char* data, std::size_t n) {
    if (n > room()) n = room();
    if (discarding_) {
        // The rest of an overlong line is thrown away up to and including its line feed; what
        // follows in the same block starts a new line and is kept.
        const void* lf = std::memchr(data, '\n', n);
        if (!lf) return false;
        const std::size_t skip = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
        data += skip;
        n -= skip;
        discarding_ = false;
    }
    held_.append(data, n);
    // A full buffer that contains a line feed is no error: next_line will make room.
    if (held_.size() < SERVE_MAX_LINE || has_line()) return false;
    // Full, and no line's end in it: too long. What is held goes, and what
    // follows until the line feed.
    held_.clear();
    discarding_ = true;
    return true;
}

// The line feed is removed but a carriage return stays, for parse_serve_request to strip. From
// "status\nqu" it gives "status" and keeps "qu" until the rest arrives.
bool ServeLineReader::next_line(std::string* line) {
    const std::size_t lf = held_.find('\n');
    if (lf == std::string::npos) return false;
    line->assign(held_, 0, lf);
    held_.erase(0, lf + 1);
    return true;
}

// Replies are one line each, so a line feed inside a file name or message must not end one early.
// Each such character becomes one space, leaving the length unchanged.
std::string serve_reply_text(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (is_control(static_cast<unsigned char>(c)) || c == '\t') c = ' ';
    return out;
}

ServeParse parse_serve_request(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The limit counts the line feed, which is already gone here, so the longest text accepted is
    // one byte shorter than SERVE_MAX_LINE.
    if (line.size() >= SERVE_MAX_LINE) return refuse("line too long (more than 4096 bytes)");
    std::vector<std::string> w;
    std::string why;
    if (!split_serve_words(line, &w, &why)) return refuse(why);
    if (w.empty()) return refuse("empty request");
    const std::string& verb = w[0];
    const std::size_t args = w.size() - 1;
    ServeParse p;
    ServeRequest& r = p.request;
    if (verb == "open") {
        if (args == 0) return refuse("usage: open FILE...");
        if (args > SERVE_MAX_FILES) return refuse("at most 256 files form one set");
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i].empty()) return refuse("empty file name");
            if (w[i].size() > MAX_PATH_LENGTH) return refuse("file name too long (more than 259 characters)");
        }
        r.verb = ServeVerb::open;
        r.files.assign(w.begin() + 1, w.end());
    } else if (verb == "seek") {
        // Three arguments are refused because X and Y are given together or not at all.
        if (args != 1 && args != 2 && args != 4) return refuse("usage: seek SECTOR [BMP [X Y]]");
        long long sector = 0;
        // The bounds are those of int32, so the cast below loses nothing. Refusals echo at most 64
        // bytes of the word, which keeps replies short.
        if (!parse_whole(w[1], std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                         &sector))
            return refuse("bad sector: " + serve_reply_text(w[1].substr(0, 64)));
        r.verb = ServeVerb::seek;
        r.sector = static_cast<std::int32_t>(sector);
        if (args >= 2) {
            if (w[2].empty()) return refuse("empty BMP file name");
            if (w[2].size() > MAX_BMP_NAME) return refuse("BMP file name too long (more than 255 characters)");
            r.has_bmp = true;
            r.bmp = w[2];
        }
        if (args == 4) {
            // Any finite value passes, even 0.5 or a negative one; seek_request raises factors
            // below 1 to 1.
            if (!parse_factor(w[3], &r.x_factor))
                return refuse("bad scale factor: " + serve_reply_text(w[3].substr(0, 64)));
            if (!parse_factor(w[4], &r.y_factor))
                return refuse("bad scale factor: " + serve_reply_text(w[4].substr(0, 64)));
        }
    } else if (verb == "command") {
        if (args != 1 && args != 2) return refuse("usage: command N [ANSWER]");
        long long id = 0;
        // Only the range is checked; command_request finds out whether the number is known.
        if (!parse_whole(w[1], 0, 65535, &id))
            return refuse("bad command number: " + serve_reply_text(w[1].substr(0, 64)));
        r.verb = ServeVerb::command;
        r.command = static_cast<int>(id);
        if (args == 2) {
            if (w[2].empty()) return refuse("empty answer");
            if (w[2].size() > MAX_PATH_LENGTH) return refuse("answer too long (more than 259 characters)");
            r.has_answer = true;
            r.answer = w[2];
        }
    } else if (verb == "info") {
        if (args != 1) return refuse("usage: info FIELD");
        r.info_field = serve_info_field(w[1]);
        if (r.info_field == 0) return refuse("unknown field: " + serve_reply_text(w[1].substr(0, 64)));
        r.verb = ServeVerb::info;
    } else if (verb == "status" || verb == "quit") {
        if (args != 0) return refuse("usage: " + verb);
        r.verb = verb == "status" ? ServeVerb::status : ServeVerb::quit;
    } else {
        return refuse("unknown request: " + serve_reply_text(verb.substr(0, 64)));
    }
    // Set last, after every check of the verb has passed.
    p.ok = true;
    return p;
}

// kestrel serve's line protocol: one request per line, one reply line per
// request. Parsing is a pure function of the line's bytes (no engine state),
// so that the fuzz target and the tests drive it directly.
//
// A line is at most SERVE_MAX_LINE bytes with its line feed (a CR before the
// LF is dropped). Words are separated by spaces or tabs; a word is either
// bare (any bytes but blanks, '"' and control characters) or quoted: '"'
// ... '"', inside which '\"' and '\\' stand for '"' and '\', and which a
// blank or the line's end must follow. Control characters (bytes below 0x20
// but the tab, and 0x7F) are refused anywhere, NUL among them.
//
//   open FILE...                 the set, as the File List dialog makes it
//   seek SECTOR [BMP [X Y]]      the seek control message, then the BMP
//   command N [ANSWER]           menu command N; ANSWER answers its chooser
//   info FIELD                   an information window field (name or id)
//   status                       idle, running or paused
//   quit                         the server ends
//
// Replies: "ok[ TEXT]", "busy", "error TEXT".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t SERVE_MAX_LINE = 4096;  // a request's bytes, its line feed included
constexpr std::size_t SERVE_MAX_FILES = 256;  // files of one set

enum class ServeVerb { open, seek, command, info, status, quit };

struct ServeRequest {
    ServeVerb verb = ServeVerb::status;
    std::vector<std::string> files;  // open
    std::int32_t sector = 0;         // seek
    bool has_bmp = false;
    std::string bmp;
    float x_factor = 1.0f, y_factor = 1.0f;  // as given (finite); the seek clamps them to 1
    int command = 0;                         // command: 0 ... 65535
    bool has_answer = false;
    std::string answer;
    int info_field = 0;  // info: the field's control id
};

struct ServeParse {
    bool ok = false;
    ServeRequest request;
    std::string error;  // why not, when !ok
};

// The line without its line feed (a trailing CR is allowed).
ServeParse parse_serve_request(std::string_view line);

// The words of a line; false (with the reason) for a malformed one.
bool split_serve_words(std::string_view line, std::vector<std::string>* words, std::string* error);
// A word written so that split_serve_words gives it back: bare where it can
// be, quoted otherwise.
std::string quote_serve_word(std::string_view word);

// The information window's field by name ("frame_rate") or control id
// ("1018"); 0 for neither.
int serve_info_field(std::string_view name);
// The names, in control-id order, for the help text.
std::string serve_info_field_names();

// The requests of one connection as its bytes arrive, in whatever pieces:
// at most SERVE_MAX_LINE bytes are held, and a longer line is reported once
// and skipped to its line feed.
class ServeLineReader {
public:
    // How many bytes feed takes now (0 while a whole line waits to be taken).
    std::size_t room() const { return SERVE_MAX_LINE - held_.size(); }
    // Takes n <= room() bytes; true when they made a line too long (it is
    // dropped, and so is the rest of it as it comes).
    bool feed(const char* data, std::size_t n);
    // The next whole line without its line feed; false when none is there.
    bool next_line(std::string* line);
    bool has_line() const { return held_.find('\n') != std::string::npos; }
    std::size_t held() const { return held_.size(); }

private:
    std::string held_;
    bool discarding_ = false;
};

// Text that may go into a reply line: control characters become spaces.
std::string serve_reply_text(std::string_view text);

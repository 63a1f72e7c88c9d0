#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

bool regular_length(std::FILE* f, std::int64_t* length) {
    struct stat st;
    if (!f || std::fflush(f) != 0 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *length = st.st_size;
    return true;
}

}  // namespace

std::int64_t file_length(std::FILE* f) {
    std::int64_t length = -1;
    return regular_length(f, &length) ? length : -1;
}

bool cut_file(std::FILE* f, std::int64_t length) {
    std::int64_t now = 0;
    if (!f) return false;
    if (!regular_length(f, &now)) return std::fflush(f) == 0;
    return now <= length || ftruncate(fileno(f), static_cast<off_t>(length)) == 0;
}

bool replace_file(const char* from, const char* to) {
#ifdef RENAME_EXCHANGE
    // A rename over an existing file makes ext4 start writing the new one out
    // there and then (its guard for programs that never fsync), which costs
    // more than writing a picture. Swapping the two names and removing the
    // old file leaves the same names in place, each whole at every moment.
    struct stat st;
    if (lstat(to, &st) == 0 && S_ISREG(st.st_mode) && renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        if (unlink(from) == 0 || errno == ENOENT) return true;
        // Not the file it was a moment ago (a directory put there since):
        // swapped back, and rename says why it cannot replace it.
        renameat2(AT_FDCWD, to, AT_FDCWD, from, RENAME_EXCHANGE);
    }
#endif
    return std::rename(from, to) == 0;
}

}  // namespace platform

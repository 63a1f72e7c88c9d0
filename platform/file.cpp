#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace platform

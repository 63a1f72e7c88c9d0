#include "input/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "input/bitstream.h"

FileSet file_set;
ReadAhead read_ahead;

namespace {

void drop_read_ahead() {
    read_ahead.fd = -1;
    read_ahead.begin = read_ahead.end = 0;
    read_ahead.in_a_row = false;
}

std::int64_t held_for(int fd) { return read_ahead.fd == fd ? read_ahead.end - read_ahead.begin : 0; }

// Before reading another file: this one's offset goes back to its position.
void give_back_read_ahead() {
    if (read_ahead.fd >= 0 && read_ahead.end > read_ahead.begin)
        ::lseek(read_ahead.fd, -(read_ahead.end - read_ahead.begin), SEEK_CUR);
    drop_read_ahead();
}

}  // namespace

int open_stream_file(const std::string& path) {
    // Non-blocking, so that a named pipe without a writer cannot hold the
    // open; the check below refuses it anyway.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // The number may be that of a file closed since: nothing held is its.
    if (read_ahead.fd == fd) drop_read_ahead();
    struct stat st {};
    // A directory or a pipe opens but cannot be read as a stream of sectors.
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

int read_file(int file, std::uint8_t* buffer, int bytes) {
    if (file < 0 || file >= file_set.count || bytes <= 0) return 0;
    int fd = file_set.fds[file];
    if (read_ahead.fd != fd) {
        give_back_read_ahead();
        read_ahead.fd = fd;
    }
    int done = 0;
    while (done < bytes) {
        if (read_ahead.begin < read_ahead.end) {
            const int n = std::min(bytes - done, read_ahead.end - read_ahead.begin);
            std::memcpy(buffer + done, read_ahead.data + read_ahead.begin, static_cast<std::size_t>(n));
            read_ahead.begin += n;
            done += n;
            continue;
        }
        ssize_t n = ::read(fd, read_ahead.data, read_ahead.in_a_row ? READ_AHEAD : FIRST_PIECE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file or a read error: the caller switches files
        read_ahead.in_a_row = true;
        read_ahead.begin = 0;
        read_ahead.end = static_cast<int>(n);
    }
    return done;
}

bool seek_file(int file, std::int64_t offset) {
    if (file < 0 || file >= file_set.count) return false;
    const int fd = file_set.fds[file];
    // A seek that fails leaves the position where it was, held bytes and all.
    if (::lseek(fd, offset, SEEK_SET) < 0) return false;
    if (read_ahead.fd == fd) drop_read_ahead();
    return true;
}

std::int64_t tell_file(int file) {
    if (file < 0 || file >= file_set.count) return 0;
    const int fd = file_set.fds[file];
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? at : at - held_for(fd);
}

std::int64_t size_before(int file) {
    std::int64_t base = 0;
    for (int i = 0; i < file && i < file_set.count; ++i) base += file_set.sizes[i];
    return base;
}

MappedPosition map_position(std::int64_t position) {
    MappedPosition m;
    m.offset = position;
    while (m.file < file_set.count - 1 && m.offset > file_set.sizes[m.file]) {
        m.offset -= file_set.sizes[m.file];
        m.base += file_set.sizes[m.file];
        ++m.file;
    }
    return m;
}

std::int64_t position_of(int file, std::int64_t sector) { return size_before(file) + sector * SECTOR_SIZE; }

int switch_to_next_file(int bytes_read) {
    int filled = bytes_read < 0 ? 0 : bytes_read;
    int data = SECTOR_SIZE;
    // A file shorter than the rest of the sector passes the completion on to
    // the next one, so the sector still holds the files' bytes in set order.
    for (;;) {
        if (file_set.current < file_set.count - 1) {
            ++file_set.current;
        } else {
            file_set.end_of_data = 1;
            // What the files gave up to here is data; the rest of the sector
            // is the last file reread from its start.
            data = filled;
        }
        file_set.file_base = size_before(file_set.current);
        seek_file(file_set.current, 0);
        if (filled < SECTOR_SIZE) filled += read_file(file_set.current, bits.buffer + filled, SECTOR_SIZE - filled);
        if (filled >= SECTOR_SIZE || file_set.end_of_data) break;
    }
    // A last file shorter than that: no bytes of an earlier sector or set may
    // stand in for data.
    if (filled < SECTOR_SIZE) std::memset(bits.buffer + filled, 0, static_cast<std::size_t>(SECTOR_SIZE - filled));
    return data;
}

void measure_file_set() {
    // The offsets are taken and put back as they stand, held bytes included.
    file_set.sizes.fill(0);
    file_set.total_size = 0;
    for (int i = 0; i < file_set.count; ++i) {
        int fd = file_set.fds[i];
        off_t here = ::lseek(fd, 0, SEEK_CUR);
        off_t end = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, here < 0 ? 0 : here, SEEK_SET);
        file_set.sizes[i] = end < 0 ? 0 : end;
        file_set.total_size += file_set.sizes[i];
    }
}

void close_input_files() {
    drop_read_ahead();
    while (file_set.count > 0) {
        --file_set.count;
        ::close(file_set.fds[file_set.count]);
        file_set.fds[file_set.count] = -1;
        file_set.names[file_set.count].clear();
    }
}

bool next_file_name(const std::string& path, std::string* next) {
    // Only the file's own name is numbered on: an underscore in a directory
    // (DVD_1/movie.vob) would lead into another directory, and the set would
    // depend on how the name was written.
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    auto us = path.rfind('_');
    if (us == std::string::npos || us < name_start || us + 1 >= path.size()) return false;
    std::size_t digits = us + 1;
    if (path[digits] < '0' || path[digits] > '9') return false;
    std::size_t end = digits;
    while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
    // The number as "%d" reads it; a run of digits too long for an int
    // saturates rather than wrapping.
    long long number = 0;
    for (std::size_t i = digits; i < end; ++i) {
        number = number * 10 + (path[i] - '0');
        if (number > INT_MAX) number = INT_MAX;
    }
    if (number == INT_MAX) return false;
    *next = path.substr(0, digits) + std::to_string(number + 1) + path.substr(end);
    return true;
}

namespace {

// Current directory + "/" + name for a bare name; a name with a slash is used
// as it stands.
std::string full_path_of(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return name;
    return std::string(cwd) + "/" + name;
}

}  // namespace

FileSetOpening open_file_set(const char* name, int auto_increment) {
    FileSetOpening opening;
    // The set before goes first: its descriptors would be lost otherwise
    // (a process that opens set after set, kestrel serve, runs out of them).
    close_input_files();
    std::string working = name ? name : "";
    for (;;) {
        std::string full = full_path_of(working);
        if (full.size() > MAX_PATH_LENGTH) {
            // The next name of a numbered set usually does not exist: nothing to say then.
            if (::access(full.c_str(), F_OK) == 0) opening = {OpenProblem::path_too_long, full};
            break;
        }
        int fd = open_stream_file(full);
        if (fd < 0) break;
        // Only a file that is really there beyond the 256th is worth a message.
        if (file_set.count >= MAX_INPUT_FILES) {
            ::close(fd);
            opening = {OpenProblem::too_many_files, full};
            break;
        }
        file_set.names[file_set.count] = full;
        file_set.fds[file_set.count] = fd;
        ++file_set.count;
        if (!auto_increment) break;
        std::string next;
        if (!next_file_name(working, &next)) break;
        working = next;
    }
    return opening;
}

bool add_input_file(const std::string& path) {
    if (file_set.count >= MAX_INPUT_FILES) return false;
    const int fd = open_stream_file(path);
    if (fd < 0) return false;
    file_set.names[file_set.count] = path;
    file_set.fds[file_set.count] = fd;
    ++file_set.count;
    return true;
}

void remove_input_file(int index) {
    if (index < 0 || index >= file_set.count) return;
    drop_read_ahead();
    ::close(file_set.fds[index]);
    for (int i = index; i + 1 < file_set.count; ++i) {
        file_set.fds[i] = file_set.fds[i + 1];
        file_set.names[i] = std::move(file_set.names[i + 1]);
    }
    --file_set.count;
    file_set.fds[file_set.count] = -1;
    file_set.names[file_set.count].clear();
}

void set_current_file(int file) {
    file_set.current = file;
    file_set.file_base = size_before(file);
}

bool seek_input(int file, std::int64_t offset) {
    set_current_file(file);
    const bool sought = seek_file(file, offset);
    file_set.end_of_data = 0;
    return sought;
}

void reset_file_set() {
    close_input_files();
    file_set.count = 0;
    file_set.total_size = 0;
    file_set.current = 0;
    file_set.file_base = 0;
    file_set.end_of_data = 0;
    file_set.sizes.fill(0);
}

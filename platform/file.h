// What the C library's streams do not say about a file: its length and
// cutting it short (both flush the stream first), and putting a finished
// file in another's place.
#pragma once

#include <cstdint>
#include <cstdio>

namespace platform {

// The length of an open regular file; -1 for anything else (a device, a
// pipe) or on failure.
std::int64_t file_length(std::FILE* f);
// Cuts an open regular file to length bytes (a longer one only); true when
// the file now ends there or is no regular file (nothing to cut).
bool cut_file(std::FILE* f, std::int64_t length);
// Puts the file at `from` in the place of `to` in one step, as rename does;
// false with errno set as rename sets it.
bool replace_file(const char* from, const char* to);

}  // namespace platform

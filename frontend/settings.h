// The settings file, written when the host window is destroyed.
#pragma once

#include <string>

#include "engine/settings.h"

// The settings file's text, lines in the order the file keeps them.
std::string settings_file_text(const Settings& s, int norm_ratio, int normalization);
// Writes the file (replacing an old one); false when it cannot be created.
bool write_settings_file(const std::string& path);

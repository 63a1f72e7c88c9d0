// The process-wide settings, named by their keys in the settings file, and the
// settings file written when the host window is destroyed.
#pragma once

#include <string>

constexpr const char* KESTREL_VERSION = "1.77.3zq1.1.0";

enum IdctChoice { IDCT_MMX = 1, IDCT_SSE_MMX = 2, IDCT_FLOAT = 3, IDCT_REFERENCE = 4, IDCT_SSE2_MMX = 5 };

struct Settings {
    int iDCT_Algorithm = IDCT_MMX;
    int YUVRGB_Scale = 1;
    int Field_Operation = 0;
    int Output_Method = 3;
    int Track_Number = 0;
    int DR_Control = 2;
    int DS_Downmix = 0;
    int SRC_Precision = 0;
    int Norm_Ratio = 100;
    int Process_Priority = 2;
    int Local_Language = 0;
    int window_left = 0;
    int window_top = 0;
};

extern Settings settings;

// The settings file's text, lines in the order the file keeps them.
std::string settings_file_text(const Settings& s, int norm_ratio, int normalization);
// Writes the file (replacing an old one); false when it cannot be created.
bool write_settings_file(const std::string& path);

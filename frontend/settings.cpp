/*
 * Turns the settings into key=value text and writes that text to a file. The formatter touches no
 * global state, while the writer feeds it the live settings and the capture's normalization flag.
 */
#include "frontend/settings.h"

#include <cstdio>

#include "audio/capture.h"

std::string settings_file_text(const Settings& s, int norm_ratio, int normalization) {
    // Lines end in CR LF, as the file has always been written.
    char text[1024];
    // Ratio and on/off flag share the Norm_Ratio line: ratio 80 with normalization 1 is written as
    // 180, with 0 as 80.
    std::snprintf(text, sizeof text,
                  "KestrelMFC_Version=%s\r\n"
                  "Window_Position=%d,%d\r\n"
                  "iDCT_Algorithm=%d\r\n"
                  "YUVRGB_Scale=%d\r\n"
                  "Field_Operation=%d\r\n"
                  "Output_Method=%d\r\n"
                  "Track_Number=%d\r\n"
                  "DR_Control=%d\r\n"
                  "DS_Downmix=%d\r\n"
                  "SRC_Precision=%d\r\n"
                  "Norm_Ratio=%d\r\n"
                  "Process_Priority=%d\r\n"
                  "Local_Language=%d\r\n",
                  KESTREL_VERSION, int(s.window_left), int(s.window_top), int(s.iDCT_Algorithm), int(s.YUVRGB_Scale),
                  int(s.Field_Operation), int(s.Output_Method), int(s.Track_Number), int(s.DR_Control),
                  int(s.DS_Downmix), int(s.SRC_Precision), norm_ratio + 100 * normalization, int(s.Process_Priority),
                  int(s.Local_Language));
    return text;
}

bool write_settings_file(const std::string& path) {
    // Binary mode keeps the CR LF pairs as formatted.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::string text = settings_file_text(settings, settings.Norm_Ratio, audio_capture.normalization);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The close comes first so that it happens even after a short write, and it can itself report
    // a failed flush.
    return std::fclose(f) == 0 && ok;
}

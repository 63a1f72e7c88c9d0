// The process-wide settings, named by their keys in the settings file. The
// front end's commands choose them (the host window's defaults, its menu, the
// options of kestrel); the engine only reads them.
#pragma once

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

// Every setting back to its default.
void reset_settings();

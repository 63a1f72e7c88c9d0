// The process-wide settings, named by their keys in the settings file. The
// front end's commands choose them (the host window's defaults, its menu, the
// options of kestrel); the engine only reads them.
#pragma once

#include <atomic>

constexpr const char* KESTREL_VERSION = "1.77.3zq1.1.0";

enum IdctChoice { IDCT_MMX = 1, IDCT_SSE_MMX = 2, IDCT_FLOAT = 3, IDCT_REFERENCE = 4, IDCT_SSE2_MMX = 5 };

// A setting's value. The menu may change a setting while the worker reads it
// (the scale, the field operation during a Preview): each value is read and
// written whole, as the worker sees it at its next use.
class SettingValue {
public:
    SettingValue(int v = 0) : v_(v) {}
    SettingValue(const SettingValue& o) : v_(o.v_.load(std::memory_order_relaxed)) {}
    SettingValue& operator=(const SettingValue& o) {
        v_.store(o.v_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    SettingValue& operator=(int v) {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    SettingValue& operator-=(int d) {
        v_.fetch_sub(d, std::memory_order_relaxed);
        return *this;
    }
    operator int() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> v_;
};

struct Settings {
    SettingValue iDCT_Algorithm = IDCT_MMX;
    SettingValue YUVRGB_Scale = 1;
    SettingValue Field_Operation = 0;
    SettingValue Output_Method = 3;
    SettingValue Track_Number = 0;
    SettingValue DR_Control = 2;
    SettingValue DS_Downmix = 0;
    SettingValue SRC_Precision = 0;
    SettingValue Norm_Ratio = 100;
    SettingValue Process_Priority = 2;
    SettingValue Local_Language = 0;
    SettingValue window_left = 0;
    SettingValue window_top = 0;
};

extern Settings settings;

// Every setting back to its default.
void reset_settings();

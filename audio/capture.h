// Audio capture state shared with the rest of the engine.
#pragma once

struct AudioCaptureState {
    double prescale_gain = 1.0;
    int audio_peak = 1;
    int normalization = 0;  // normalization switched on
};

extern AudioCaptureState audio_capture;

void reset_audio_capture();
// The peak measured by a run starts again at every run.
void reset_audio_peak();
// A new set starts without the gain a Pre-Scale Decision chose for the last.
void reset_prescale_gain();
void set_normalization(int on);

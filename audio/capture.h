// Audio capture state shared with the rest of the engine.
#pragma once

struct AudioCaptureState {
    double prescale_gain = 1.0;
    int audio_peak = 1;
    int normalization = 0;  // normalization switched on
};

extern AudioCaptureState audio_capture;

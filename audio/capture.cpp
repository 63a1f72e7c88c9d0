#include "audio/capture.h"

AudioCaptureState audio_capture;

void reset_audio_capture() { audio_capture = AudioCaptureState{}; }

void reset_audio_peak() { audio_capture.audio_peak = 1; }

void reset_prescale_gain() { audio_capture.prescale_gain = 1.0; }

void set_normalization(int on) { audio_capture.normalization = on; }

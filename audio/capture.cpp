#include "audio/capture.h"

AudioCaptureState audio_capture;

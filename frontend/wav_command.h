// kestrel wav: Process WAV from the command line, through the host window's
// queue dialog.
#pragma once

int wav_command(int argc, char** argv);

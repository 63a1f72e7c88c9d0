// kestrel ac3dec: a demultiplexed AC-3 track to a 16-bit stereo WAV file.
#pragma once

int ac3dec_command(int argc, char** argv);

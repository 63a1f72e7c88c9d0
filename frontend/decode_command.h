// kestrel decode: every decoded frame of a range run as YUV4MPEG2.
#pragma once

int decode_command(int argc, char** argv);

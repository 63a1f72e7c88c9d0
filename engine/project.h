// The project file: one line per group of pictures of a saved range.
#pragma once

// Writes the line of the collected GOP entries and empties the list.
void write_gop_line(int final_line);

// Opening an input set, and the reset before it: the work of several
// subsystems (the files, the display and its frame stores, the run's
// positions, the window's controls) composed in one place.
#pragma once

// Opens the set from one name (numbering on through the following files with
// auto_increment), resets the output for it, measures it and starts the
// first run (mode 0). The caller reads the file count afterwards.
int open_input_files(const char* name, int auto_increment);
// Before a new set: the overlay and the frame stores go, the slider, the
// picture filters, the pre-scale gain and the title start afresh, and an open
// set is measured again with its run positions cleared.
void reset_output();

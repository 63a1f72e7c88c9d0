#include "engine/project.h"

#include "video/headers.h"

// The project file itself comes with Save Project; the list is emptied here so
// that the bookkeeping already keeps its bounds.
void write_gop_line(int) { gop_entries.count = 0; }

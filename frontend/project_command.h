// kestrel project: Save Project and Load Project from the command line,
// driven through the host window's commands and dialogs, and Pre-Scale
// Decision (kestrel prescale).
#pragma once

#include <string>

int project_command(int argc, char** argv);
// kestrel prescale: Pre-Scale Decision over the inputs; prints the gain.
int prescale_command(int argc, char** argv);
// The progress line drawn on a terminal while a run goes on (`last`: its
// final state), without the carriage return and the erase before and after.
std::string project_progress_line(double seconds, bool last);

// kestrel project: Save Project and Load Project from the command line,
// driven through the host window's commands and dialogs, and Pre-Scale
// Decision (kestrel prescale).
#pragma once

int project_command(int argc, char** argv);
// kestrel prescale: Pre-Scale Decision over the inputs; prints the gain.
int prescale_command(int argc, char** argv);

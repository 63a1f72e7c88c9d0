// kestrel project: Save Project and Load Project from the command line,
// driven through the host window's commands and dialogs.
#pragma once

int project_command(int argc, char** argv);

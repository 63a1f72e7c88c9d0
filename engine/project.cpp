#include "engine/project.h"

#include "video/headers.h"

ProjectState project;

void reset_project() { close_project_file(); project = ProjectState{}; }
bool open_project_file(const std::string&, int) { return false; }
void write_project_header() {}
void write_gop_line(int) { gop_entries.count = 0; }
void write_project_end() {}
void close_project_file() {
    if (project.file) std::fclose(project.file);
    project.file = nullptr;
}
bool parse_project_text(const std::string&, ProjectFile*, std::string* error) {
    *error = "not built yet";
    return false;
}
bool load_project(const std::string&, ProjectFile*) { return false; }
void start_loaded_project(const ProjectFile&) {}

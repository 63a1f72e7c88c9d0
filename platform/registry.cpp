/*
 * Keeps string values as `key\name=value` lines of a text file. Nothing is cached: a get parses
 * the whole file, and a set parses it, changes one entry and writes everything back in sorted
 * order. The path is worked out from the environment on each call, so a changed variable takes
 * effect at once.
 */
#include "platform/registry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace platform {

namespace {

// A file that cannot be opened gives an empty map. The split is at the first '=', so a value may
// contain more of them; of duplicate names the last line wins.
std::map<std::string, std::string> load(const std::string& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

}  // namespace

std::string registry_file() {
    // A variable set to "" counts as unset.
    if (const char* f = std::getenv("KESTREL_REGISTRY"); f && *f) return f;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/kestrelmfc/registry";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/kestrelmfc/registry";
    return "";
}

bool registry_open_key(const std::string&) { return !registry_file().empty(); }

bool registry_set_string(const std::string& key, const std::string& name, const std::string& value) {
    std::string file = registry_file();
    if (file.empty()) return false;
    // Values are one line each; a line break would split the record.
    if (value.find('\n') != std::string::npos || key.find('=') != std::string::npos) return false;
    // Must come before the truncating open below: the other entries survive only in this map.
    auto values = load(file);
    values[key + "\\" + name] = value;
    // The error is not looked at, since a missing directory makes the open below fail.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    std::ofstream out(file, std::ios::trunc);
    if (!out) return false;
    for (auto& [k, v] : values) out << k << '=' << v << '\n';
    return static_cast<bool>(out);
}

std::optional<std::string> registry_get_string(const std::string& key, const std::string& name) {
    std::string file = registry_file();
    if (file.empty()) return std::nullopt;
    auto values = load(file);
    auto it = values.find(key + "\\" + name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

}  // namespace platform

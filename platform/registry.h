// A per-user registry stand-in: string values under a key path, kept in a
// small text file that is created only when a value is written. The file is
// $KESTREL_REGISTRY if set, else $XDG_CONFIG_HOME/kestrelmfc/registry, else
// ~/.config/kestrelmfc/registry.
#pragma once

#include <optional>
#include <string>

namespace platform {

std::string registry_file();
// Opening a key never creates anything; it fails only when no file location
// can be found.
bool registry_open_key(const std::string& key);
bool registry_set_string(const std::string& key, const std::string& name, const std::string& value);
std::optional<std::string> registry_get_string(const std::string& key, const std::string& name);

}  // namespace platform

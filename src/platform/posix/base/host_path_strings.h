#pragma once

// Host paths taken apart and put together as strings only: nothing here touches the file system,
// so that every level of the layer, the last error's included, may use it.

#include <string>
#include <string_view>

namespace quorvane::layer {

// The directory that holds the entry `hostPath` names, an absolute host path as toHostPath
// gives it: "/" for the root and the entries directly below it.
inline std::string hostParent(const std::string& hostPath) {
    const std::size_t slash = hostPath.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : hostPath.substr(0, slash);
}

// The host path of the entry `name` in `directory`.
inline std::string hostChild(const std::string& directory, std::string_view name) {
    std::string child = directory == "/" ? directory : directory + "/";
    return child.append(name);
}

}  // namespace quorvane::layer

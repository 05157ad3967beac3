/*
 * Picks the section to read settings from and converts its values. Missing keys and malformed
 * floats give the caller's fallback, while requireConfigString throws.
 */
#include "processing/configuration.hpp"

#include <sstream>

namespace velk::processing {

const Configuration& configurationSection(const Configuration& root) {
    const auto found = root.find("Skeletonization");
    // The result refers into root, so root must outlive it.
    return found == root.not_found() ? root : found->second;
}

float readConfigFloat(const Configuration& section, const std::string& path, float fallback) {
    const auto text = section.get_optional<std::string>(path);
    if (!text) {
        return fallback;
    }
    std::istringstream in(*text);
    in.imbue(std::locale());
    float value = 0.0f;
    if (!(in >> value)) {
        return fallback;
    }
    in >> std::ws;
    // "2.5 " reaches the end and gives 2.5; "2.5 mm" leaves "mm" and gives the fallback.
    return in.eof() ? value : fallback;
}

std::string readConfigString(const Configuration& section, const std::string& path, const std::string& fallback) {
    return section.get<std::string>(path, fallback);
}

std::string requireConfigString(const Configuration& section, const std::string& path) {
    return section.get_child(path).data();
}

}  // namespace velk::processing

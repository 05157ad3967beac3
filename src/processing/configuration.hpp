#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace velk::processing {

// The configuration tree: string keys and values, dotted paths.
using Configuration = boost::property_tree::ptree;

// The "Skeletonization" child of the root when there is one, else the root.
const Configuration& configurationSection(const Configuration& root);

// A float read with stream extraction in the global locale; surrounding white
// space is allowed, anything else left over (or a missing key) gives fallback.
float readConfigFloat(const Configuration& section, const std::string& path, float fallback);

// A string value, unchanged, or fallback when the key is missing.
std::string readConfigString(const Configuration& section, const std::string& path, const std::string& fallback);

// A value that must be present: throws ptree_bad_path when it is not.
std::string requireConfigString(const Configuration& section, const std::string& path);

}  // namespace velk::processing

#pragma once

#include <string>

namespace velk::vurko {

// Throws std::runtime_error("Fail. <what> \"<path>\" is a directory, not a
// model file") (likewise a pipe or a device): such a path must be refused at
// once, as reading a pipe could wait forever. A missing file passes: the
// loader reports it with the file system's own error.
void requireModelFile(const std::string& path, const std::string& what);

}  // namespace velk::vurko

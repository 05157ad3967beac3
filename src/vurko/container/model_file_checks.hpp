#pragma once

#include <string>

namespace velk::vurko {

// Throws std::runtime_error("Fail. <what> \"<path>\" is a directory, not a
// model file") (likewise a pipe or a device): such a path must be refused at
// once, as reading a pipe could wait forever. A missing file passes: the
// loader reports it with the file system's own error.
void requireModelFile(const std::string& path, const std::string& what);

// True when the file starts (after a byte-order mark and blanks) with '<':
// a plain network description, which the enciphered formats never are.
// Lets the loader report why the engine refused a plain network instead of
// trying it as an enciphered one.
bool looksLikePlainDescription(const std::string& path);

}  // namespace velk::vurko

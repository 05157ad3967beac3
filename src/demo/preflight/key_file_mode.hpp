#pragma once

#include <string>

namespace demo {

// A warning line (without the program name) when the key file at path is a
// regular file that its group or others may access, "" otherwise. The keys
// are not refused: mounted secrets are often mode 0644. The message names
// the file and its mode, never its content.
std::string keyFileModeWarning(const std::string& path);

}  // namespace demo

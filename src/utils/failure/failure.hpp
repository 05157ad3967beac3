#pragma once

#include <stdexcept>
#include <string>

namespace velk::utils {

// What every message of the model, binary I/O, file and tool layers starts
// with, as in the fixed "Fail. Can't read model.".
inline constexpr const char* failPrefix = "Fail. ";

// Throws std::runtime_error whose message is failPrefix and reason.
[[noreturn]] void fail(const std::string& reason);

// The text a program shows on its failure line for a message: one line (line
// breaks become spaces, trailing spaces go), and without the layers' failPrefix
// marker where it opens the message or a part after ": " (an input's name and
// its reason), so every failure line reads "program: what failed: why" alike.
// The message itself is not changed anywhere else.
std::string shownFailure(const std::string& message);

// A command line that cannot be run: the programs print it (with the usage)
// and exit with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velk::utils

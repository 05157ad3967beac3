#pragma once

#include <string>

namespace velk::utils::binaryio {

// How the binary I/O layer fails: a std::runtime_error whose message is
// "Fail. " and the reason.
[[noreturn]] void fail(const std::string& reason);

}  // namespace velk::utils::binaryio

#pragma once

#include "utils/failure/failure.hpp"

namespace velk::utils::binaryio {

// How the binary I/O layer fails: a std::runtime_error whose message is
// "Fail. " and the reason.
using utils::fail;

}  // namespace velk::utils::binaryio

#pragma once

#include "utils/failure/failure.hpp"

namespace velk::vurko {

// How the network side of the library (model keys, reader, container, CNN
// block) fails: a std::runtime_error whose message is "Fail. " and reason,
// the form of the fixed "Fail. Can't read model.".
using utils::fail;

}  // namespace velk::vurko

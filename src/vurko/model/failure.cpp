/*
 * Throws std::runtime_error with "Fail. " put before the given reason.
 */
#include "vurko/model/failure.hpp"

#include <stdexcept>

namespace velk::vurko {

void fail(const std::string& reason) { throw std::runtime_error("Fail. " + reason); }

}  // namespace velk::vurko

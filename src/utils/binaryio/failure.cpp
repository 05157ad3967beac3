/*
 * Throws instead of returning, so callers need no error path.
 */
#include "utils/binaryio/failure.hpp"

#include <stdexcept>

namespace velk::utils::binaryio {

void fail(const std::string& reason) { throw std::runtime_error("Fail. " + reason); }

}  // namespace velk::utils::binaryio

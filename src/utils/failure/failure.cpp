/*
 * Raises the common failure error, its reason behind the shared prefix.
 */
#include "utils/failure/failure.hpp"

#include <stdexcept>

namespace velk::utils {

void fail(const std::string& reason) { throw std::runtime_error(failPrefix + reason); }

}  // namespace velk::utils

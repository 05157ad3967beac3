/*
 * Turns engine statuses and model failures into exceptions; callers pass a status to the
 * out-of-memory check first, so that std::bad_alloc wins over a complaint about the model.
 */
#include "vurko/container/model_failure.hpp"

#include <new>
#include <stdexcept>

#include "inference/ie_status.hpp"

#include "vurko/model/failure.hpp"

namespace velk::vurko {

void throwIfOutOfMemory(int status) {
    if (status == NOT_ALLOCATED) {
        throw std::bad_alloc();
    }
}

void failToOpenModel(ModelFailure failure, const std::string& reason) {
    switch (failure) {
        case ModelFailure::PlainRefused: fail("Can't read the plain network: " + reason);
        case ModelFailure::Unreadable: break;
    }
    throw std::runtime_error(modelReadFailureMessage);
}

}  // namespace velk::vurko

#pragma once

#include <string>

namespace velk::vurko {

// The message of a model that is there but does not read; programs add what
// it means for the user (see explainModelFailure).
inline constexpr const char* modelReadFailureMessage = "Fail. Can't read model.";

// The ways a model that is there fails to open, each with its one message.
// (A missing file is reported by the file system's own error where its size is
// taken; a key file's faults by the key reader.)
enum class ModelFailure {
    // "Fail. Can't read the plain network: " and the engine's reason.
    PlainRefused,
    // "Fail. Can't read model.": enciphered bytes that do not unpack, that are
    // too large, or that the engine refuses (a wrong key, a damaged file).
    Unreadable,
};

// Throws std::bad_alloc for an engine status of NOT_ALLOCATED: running out of
// memory says nothing about the model or its keys.
void throwIfOutOfMemory(int status);

// Throws std::runtime_error with the failure's message; reason is the engine's
// words where the message carries them.
[[noreturn]] void failToOpenModel(ModelFailure failure, const std::string& reason = std::string());

}  // namespace velk::vurko

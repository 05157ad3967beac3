#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk::vurko {

// A network as the engine takes it from memory.
struct ModelBytes {
    std::string description;  // the IR XML
    std::vector<char> weights;
};

// Model files are carried with 32-bit sizes: anything from 2 GiB on is refused.
inline constexpr std::uint64_t maxModelFileSize = (std::uint64_t{1} << 31) - 1;

inline constexpr const char* modelReadFailureMessage = "Fail. Can't read model.";

// Throws std::runtime_error with modelReadFailureMessage, the one message
// for a model that is there but does not read.
[[noreturn]] void failToReadModel();

// Unpacks a deciphered container: a zip archive whose entry 0 holds the
// weights and entry 1 the description; further entries are ignored. Anything
// else throws std::runtime_error "Fail. Can't read model.".
ModelBytes unpackModelContainer(const std::string& container);

}  // namespace velk::vurko

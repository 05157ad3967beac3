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

// Unpacks a deciphered container: a zip archive whose entry 0 holds the
// weights and entry 1 the description; further entries are ignored. Anything
// else throws std::runtime_error "Fail. Can't read model.". Before a byte is
// inflated, each entry's declared size is checked against what its packed
// bytes can give, and the weights' against what the description refers to:
// such a claim throws "Fail. Can't read model. its <entry> entry claims ...".
ModelBytes unpackModelContainer(const std::string& container);

}  // namespace velk::vurko

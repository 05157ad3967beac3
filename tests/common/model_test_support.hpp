#pragma once

// Test keys for the model reader's tests, and the reader up to the engine's
// network. Keys are made at run time; nothing here is deployment key material.

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace model_test {

using Key = std::array<unsigned char, 128>;

inline Key randomKey() {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return key;
}

inline std::string hex(const Key& key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : key) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// Three fresh keys and their key file.
struct TestKeys {
    Key zip = randomKey();
    Key xml = randomKey();
    Key bin = randomKey();

    std::string fileText() const {
        return "# test keys\nzip " + hex(zip) + "\nxml " + hex(xml) + "\nbin " + hex(bin) + "\n";
    }
};

}  // namespace model_test

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "vurko/container/model_reader.hpp"

namespace model_test {

// Reads the model the enciphered way, without loading it onto the device, and
// returns the network's output count.
inline std::size_t readEncrypted(const std::string& keyFile, const std::string& modelPath,
                                 const std::string& weightsPath) {
    ie::Core core;
    if (ie_core_create("", core.out()) != OK) {
        throw std::logic_error(std::string("no engine core: ") + ie_last_error());
    }
    const ie::Network network = velk::vurko::readEncryptedNetwork(core.get(), modelPath, weightsPath, keyFile);
    std::size_t outputs = 0;
    if (!network || ie_network_get_outputs_number(network.get(), &outputs) != OK) {
        throw std::logic_error("no network after a successful read");
    }
    return outputs;
}

}  // namespace model_test

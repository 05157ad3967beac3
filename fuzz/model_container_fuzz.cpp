// The enciphered model path end to end: the input is the clear model, which
// the harness enciphers with fixed test keys and the reader deciphers, unpacks
// and hands to the engine. An input starting with 'S' is a separate-files
// model (two length bytes, the description, the weights); any other input is
// the clear container. The test keys are made here and are no deployment keys.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"
#include "scratch_dir.hpp"
#include "test_files.hpp"
#include "vurko/container/model_reader.hpp"

namespace {

// Deciphers, unpacks and hands the model to the engine, as the CNN block does.
void readModel(const std::string& keyFile, const std::string& modelPath, const std::string& weightsPath) {
    ie::Core core;
    if (ie_core_create("", core.out()) != OK) {
        std::abort();
    }
    velk::vurko::readEncryptedNetwork(core.get(), modelPath, weightsPath, keyFile);
}

using Key = std::array<unsigned char, 128>;

Key testKey(unsigned seed) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(i * 37 + seed);
    }
    return key;
}

const Key zipKey = testKey(11);
const Key xmlKey = testKey(12);
const Key binKey = testKey(13);

std::string directory;
std::string keyFile;
std::string modelPath;
std::string weightsPath;

std::string rc4(const Key& key, const std::uint8_t* data, std::size_t size) {
    std::string out(size, '\0');
    pose_test::rc4Apply(key.data(), key.size(), data, reinterpret_cast<unsigned char*>(out.data()), size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Removed with its files when the fuzzer exits.
    static const pose_test::ScratchDir scratch;
    directory = scratch.path().string();
    keyFile = directory + "/keys";
    modelPath = directory + "/model.bin";
    weightsPath = directory + "/weights.bin";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto& [name, key] : {std::pair{"zip", &zipKey}, std::pair{"xml", &xmlKey}, std::pair{"bin", &binKey}}) {
        text += name;
        text += ' ';
        for (const unsigned char byte : *key) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        text += "\n";
    }
    pose_test::writeFileText(keyFile, text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string weightsArgument;  // empty: the container layout
    if (size >= 3 && data[0] == 'S') {
        const std::size_t descriptionSize = std::min<std::size_t>(size - 3, data[1] | (data[2] << 8));
        const std::string description = rc4(xmlKey, data + 3, descriptionSize);
        pose_test::writeFileText(modelPath, description);
        const std::string weights = rc4(binKey, data + 3 + descriptionSize, size - 3 - descriptionSize);
        pose_test::writeFileText(weightsPath, weights);
        weightsArgument = weightsPath;
    } else {
        const std::string container = rc4(zipKey, data, size);
        pose_test::writeFileText(modelPath, container);
    }
    try {
        readModel(keyFile, modelPath, weightsArgument);
    } catch (const std::runtime_error&) {
        // Refusing bad input with an error is the expected outcome.
    }
    return 0;
}

// The enciphered container path end to end: the input is the clear container,
// which the harness enciphers with a fixed test key and the reader deciphers,
// unpacks and hands to the engine. The test key is made here and is no
// deployment key.

#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 10100
#endif
#include <openssl/rc4.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "inference/ie_api.hpp"
#include "vurko/human_pose_cnn_block_impl.hpp"

namespace velk::vurko {

struct ModelContainerAccess {
    static void read(const std::string& keyFile, const std::string& modelPath) {
        HumanPoseCNNBlock::HumanPoseCNNBlockImpl impl(keyFile);
        if (ie_core_create("", &impl.core) != OK) {
            std::abort();
        }
        impl.read_encrypted_model(modelPath, "");
    }
};

}  // namespace velk::vurko

namespace {

std::array<unsigned char, 128> testKey() {
    std::array<unsigned char, 128> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    return key;
}

std::string directory;
std::string keyFile;
std::string modelPath;

void writeFile(const std::string& path, const char* bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes, static_cast<std::streamsize>(size));
    if (!out) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/model_container_fuzz_XXXXXX";
    if (!mkdtemp(pattern)) {
        std::abort();
    }
    directory = pattern;
    keyFile = directory + "/keys";
    modelPath = directory + "/model.bin";
    static const char digits[] = "0123456789abcdef";
    std::string text = "zip ";
    for (const unsigned char byte : testKey()) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    text += "\n";
    writeFile(keyFile, text.data(), text.size());
    std::atexit([] {
        std::remove(keyFile.c_str());
        std::remove(modelPath.c_str());
        rmdir(directory.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto key = testKey();
    RC4_KEY schedule;
    RC4_set_key(&schedule, static_cast<int>(key.size()), key.data());
    std::string enciphered(size, '\0');
    RC4(&schedule, size, data, reinterpret_cast<unsigned char*>(enciphered.data()));
    writeFile(modelPath, enciphered.data(), enciphered.size());
    try {
        velk::vurko::ModelContainerAccess::read(keyFile, modelPath);
    } catch (const std::runtime_error&) {
        // Refusing bad input with an error is the expected outcome.
    }
    return 0;
}

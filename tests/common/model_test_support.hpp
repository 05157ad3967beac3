#pragma once

// Temporary files, test keys and RC4 for the model reader's tests. Keys are
// made at run time; nothing here is deployment key material.

#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 10100
#endif
#include <openssl/rand.h>
#include <openssl/rc4.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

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

inline std::string rc4(const Key& key, const std::string& bytes) {
    RC4_KEY schedule;
    RC4_set_key(&schedule, static_cast<int>(key.size()), key.data());
    std::string out(bytes.size(), '\0');
    RC4(&schedule, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
        reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("can't write " + path.string());
    }
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("can't read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory removed with its content at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("pose_model_test_" + std::to_string(random()) + "_" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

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
#include "vurko/container/model_reader.hpp"

namespace model_test {

// Reads the model the enciphered way, without loading it onto the device, and
// returns the network's output count.
inline std::size_t readEncrypted(const std::string& keyFile, const std::string& modelPath,
                                 const std::string& weightsPath) {
    ie_core_t* core = nullptr;
    if (ie_core_create("", &core) != OK) {
        throw std::logic_error(std::string("no engine core: ") + ie_last_error());
    }
    struct CoreRelease {
        ie_core_t* core;
        ~CoreRelease() { ie_core_free(&core); }
    } release{core};
    ie_network_t* network = velk::vurko::readEncryptedNetwork(core, modelPath, weightsPath, keyFile);
    std::size_t outputs = 0;
    const bool counted = network && ie_network_get_outputs_number(network, &outputs) == OK;
    if (network) {
        ie_network_free(&network);
    }
    if (!counted) {
        throw std::logic_error("no network after a successful read");
    }
    return outputs;
}

}  // namespace model_test

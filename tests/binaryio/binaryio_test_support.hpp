#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "reference_bytes.hpp"

namespace binaryio_test {

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(count);
    for (auto& b : out) b = static_cast<unsigned char>(byte(generator));
    return out;
}

// A fixture that hands out file names in a private temporary folder and
// removes the folder afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "binaryio_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        for (const auto& name : created) std::remove(name.c_str());
        rmdir(dir.c_str());
    }
    std::string path(const std::string& name) {
        created.push_back(dir + "/" + name);
        return created.back();
    }
    std::string writeFile(const std::string& name, const Bytes& content) {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        EXPECT_TRUE(out.good());
        return file;
    }

    std::string dir;
    std::vector<std::string> created;
};

}  // namespace binaryio_test

/*
 * Gives the binary stream tests their shared helpers: byte conversions, repeatable random data and
 * a fixture whose files live in a scratch folder. File access, RC4 and the folder itself come from
 * pose_test.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "scratch_dir.hpp"
#include "test_files.hpp"

namespace binaryio_test {

using pose_test::Bytes;
using pose_test::rc4;

inline Bytes readFile(const std::string& file) { return pose_test::readFileBytes(file); }

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    // Draws int because the standard distribution isn't defined for character types.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(count);
    for (auto& b : out) b = static_cast<unsigned char>(byte(generator));
    return out;
}

// A fixture that hands out file names in a private temporary folder and
// removes the folder afterwards.
class TempDirTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch.file(name); }
    // Returns the full path, so the call can be passed straight to a stream constructor.
    std::string writeFile(const std::string& name, const Bytes& content) {
        const std::string file = path(name);
        pose_test::writeFileBytes(file, content.data(), content.size());
        return file;
    }

    pose_test::ScratchDir scratch;
};

}  // namespace binaryio_test

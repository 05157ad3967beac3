#pragma once

// Files, bytes and an independent RC4 for tests, benchmarks and fuzz targets;
// free of the test framework so that all of them can use it.

#include <cstddef>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pose_test {

using Bytes = std::vector<unsigned char>;

// Textbook RC4, written independently of the library under test so the two
// check each other. Enciphering and deciphering are the same.
inline void rc4Apply(const unsigned char* key, std::size_t keyLength, const unsigned char* input, unsigned char* output,
                     std::size_t count) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[static_cast<std::size_t>(i) % keyLength]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    for (std::size_t k = 0, i = 0, j = 0; k < count; ++k) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        output[k] = input[k] ^ s[(s[i] + s[j]) & 0xFF];
    }
}

inline Bytes rc4(const Bytes& key, const Bytes& data) {
    Bytes out(data.size());
    rc4Apply(key.data(), key.size(), data.data(), out.data(), data.size());
    return out;
}

// Any container of key bytes (std::array, std::vector) over text.
template <typename Key>
std::string rc4(const Key& key, const std::string& data) {
    std::string out(data.size(), '\0');
    rc4Apply(key.data(), key.size(), reinterpret_cast<const unsigned char*>(data.data()),
             reinterpret_cast<unsigned char*>(out.data()), data.size());
    return out;
}

// The whole file; throws std::runtime_error when it can't be opened.
inline std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("can't read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's content, or empty while it does not exist yet (for polling a
// file another process writes).
inline std::string readFileTextOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes readFileBytes(const std::string& path) {
    const std::string text = readFileText(path);
    return Bytes(text.begin(), text.end());
}

// Replaces the file's content; throws std::runtime_error when that fails.
inline void writeFileBytes(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        throw std::runtime_error("can't write " + path);
    }
}

// The path, its file emptied (or made): a child's output redirected to it is
// opened without truncation, so an earlier, longer output would show through.
inline std::string emptied(const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    return path;
}

inline void writeFileText(const std::string& path, const std::string& text) {
    writeFileBytes(path, text.data(), text.size());
}

}  // namespace pose_test

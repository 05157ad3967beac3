#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <vector>

#include "utils/binaryio/rc4_cipher.hpp"

namespace velk::utils::binaryio {

// Reads from an already opened file stream, either plainly or deciphering an
// RC4 stream that starts at the stream's current position. Reads of any sizes
// that add up to N bytes yield the same N bytes.
class bifstream {
public:
    explicit bifstream(std::ifstream& stream);
    // Throws std::runtime_error for a zero key length (or one beyond INT_MAX,
    // which OpenSSL cannot take) or a null key. The key bytes are not kept:
    // only the derived schedule is.
    bifstream(std::ifstream& stream, std::uint64_t keyLength, const unsigned char* key);
    ~bifstream();

    bifstream(const bifstream&) = delete;
    bifstream& operator=(const bifstream&) = delete;

    // Throws std::runtime_error for a negative length; a short read shows in good().
    void read(char* destination, std::int64_t length);
    bool good() const;
    bool is_open() const;

private:
    std::ifstream& stream;
    std::unique_ptr<Rc4Cipher> cipher;  // null: plain reads
    std::vector<std::uint64_t> inputBuffer;
    std::vector<std::uint64_t> outputBuffer;
};

}  // namespace velk::utils::binaryio

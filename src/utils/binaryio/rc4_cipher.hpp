#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velk::utils::binaryio {

// One RC4 keystream: the only place the program enciphers or deciphers. The
// key bytes are not kept, only the derived schedule, which is wiped when the
// cipher goes away.
class Rc4Cipher {
public:
    // Throws std::runtime_error for a zero key length (or one beyond INT_MAX,
    // which OpenSSL cannot take) or a null key.
    Rc4Cipher(const unsigned char* key, std::uint64_t keyLength);
    ~Rc4Cipher();

    Rc4Cipher(const Rc4Cipher&) = delete;
    Rc4Cipher& operator=(const Rc4Cipher&) = delete;

    // XORs the next count keystream bytes onto input into output (they may be
    // the same buffer).
    void apply(const unsigned char* input, unsigned char* output, std::size_t count);

private:
    struct Schedule;
    std::unique_ptr<Schedule> schedule;
};

}  // namespace velk::utils::binaryio

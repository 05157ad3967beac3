#include "utils/binaryio/rc4_cipher.hpp"

#include "utils/binaryio/failure.hpp"

#include <climits>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rc4.h>

namespace velk::utils::binaryio {

struct Rc4Cipher::Schedule {
    RC4_KEY key{};
    // The schedule is as good as the key for the rest of the keystream.
    ~Schedule() { OPENSSL_cleanse(&key, sizeof key); }
};

Rc4Cipher::Rc4Cipher(const unsigned char* key, std::uint64_t keyLength) {
    // OpenSSL takes the length as an int; a longer "length" would wrap and read
    // past the key, so it is refused with the zero-length message.
    if (keyLength == 0 || keyLength > static_cast<std::uint64_t>(INT_MAX)) {
        fail("Incorrect key data length");
    }
    if (key == nullptr) {
        fail("There is no key data");
    }
    schedule = std::make_unique<Schedule>();
    RC4_set_key(&schedule->key, static_cast<int>(keyLength), key);
}

Rc4Cipher::~Rc4Cipher() = default;

void Rc4Cipher::apply(const unsigned char* input, unsigned char* output, std::size_t count) {
    RC4(&schedule->key, count, input, output);
}

}  // namespace velk::utils::binaryio

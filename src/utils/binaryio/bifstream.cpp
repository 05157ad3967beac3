#include "utils/binaryio/bifstream.hpp"

#include "utils/binaryio/failure.hpp"

#include <cstring>
#include <stdexcept>

namespace velk::utils::binaryio {

bifstream::bifstream(std::ifstream& stream) : stream(stream) {}

bifstream::bifstream(std::ifstream& stream, std::uint64_t keyLength, const unsigned char* key)
    : stream(stream), cipher(std::make_unique<Rc4Cipher>(key, keyLength)) {}

bifstream::~bifstream() = default;

void bifstream::read(char* destination, std::int64_t length) {
    if (length < 0) {
        // A negative size would turn into an enormous buffer and keystream step.
        fail("Read length is negative");
    }
    if (!cipher) {
        stream.read(destination, static_cast<std::streamsize>(length));
        return;
    }
    if (length == 0) {
        return;
    }
    const auto words = static_cast<std::size_t>(length / 8 + 2);
    inputBuffer.resize(words);
    outputBuffer.resize(words);
    const auto bytes = static_cast<std::size_t>(length);
    stream.read(reinterpret_cast<char*>(inputBuffer.data()), static_cast<std::streamsize>(length));
    // The keystream advances by the requested length even on a short read, so
    // the position stays tied to the caller's view of the data.
    cipher->apply(reinterpret_cast<const unsigned char*>(inputBuffer.data()),
                  reinterpret_cast<unsigned char*>(outputBuffer.data()), bytes);
    std::memcpy(destination, outputBuffer.data(), bytes);
}

bool bifstream::good() const { return stream.rdstate() == std::ios_base::goodbit; }

bool bifstream::is_open() const { return stream.is_open(); }

}  // namespace velk::utils::binaryio

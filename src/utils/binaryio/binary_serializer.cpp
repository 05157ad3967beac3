/*
 * Tells whether this host's floats and doubles have the representation the records need, and
 * round-trips sample values through the shared encoding functions in memory. The round trip copies
 * floats and doubles out and back in host order, so it would succeed with any byte order; only the
 * two host checks compare against fixed bytes.
 */
#include "utils/binaryio/binary_serializer.hpp"

#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "utils/binaryio/record_encoding.hpp"

namespace velk::utils::binaryio {

namespace {

struct Sample {
    std::uint32_t unsignedValue;
    std::int32_t signedValue;
    float floatValue;
    double doubleValue;
};

// Values chosen so that every byte position carries a distinctive pattern.
constexpr Sample samples[] = {
    {0xC400937Cu, 723127467, -754.192f, -6.546e168},
    {0x4CB4341Du, 929821362, -1.846e18f, -4.65496e-130},
    {0x87647EC6u, 1975686772, 1.354e-20f, 1.546e-94},
    {0x2621F323u, -655251730, 8.76e16f, 1.546e90},
};

template <typename T>
void writeHost(std::ostream& out, T value) {
    char bytes[sizeof(T)];
    encoding::packHost(value, bytes);
    out.write(bytes, sizeof bytes);
}

template <typename T>
T readHost(std::istream& in) {
    char bytes[sizeof(T)] = {};
    in.read(bytes, sizeof bytes);
    return encoding::unpackHost<T>(bytes);
}

void writeInt(std::ostream& out, std::uint32_t value) {
    char bytes[4];
    encoding::packInt32(value, bytes);
    out.write(bytes, 4);
}

std::uint32_t readInt(std::istream& in) {
    char bytes[4] = {};
    in.read(bytes, 4);
    return encoding::unpackUint32(bytes);
}

}  // namespace

bool BinarySerializer::host_float_matches() {
    // Exact comparison is intended: matching hosts rebuild the very same bits, while a host with
    // reversed byte order reads a different number.
    return encoding::unpackHost<float>(reinterpret_cast<const char*>(reference_float_packed_bytes.data())) ==
           reference_float;
}

bool BinarySerializer::host_double_matches() {
    return encoding::unpackHost<double>(reinterpret_cast<const char*>(reference_double_packed_bytes.data())) ==
           reference_double;
}

void BinarySerializer::test_all() {
    std::ostringstream out(std::ios::binary);
    for (const auto& s : samples) {
        writeInt(out, s.unsignedValue);
        // Negative numbers travel as their value modulo 2^32: -655251730 is written as 3639715566,
        // and toSigned turns it back below.
        writeInt(out, static_cast<std::uint32_t>(s.signedValue));
        writeHost(out, s.floatValue);
        writeHost(out, s.doubleValue);
    }
    std::istringstream in(out.str(), std::ios::binary);
    for (const auto& s : samples) {
        // The reads must follow the order of the writes, since nothing marks the values. Each
        // sample takes 4 + 4 + 4 + 8 = 20 bytes.
        if (readInt(in) != s.unsignedValue) throw std::runtime_error("Failed test uint load.");
        if (encoding::toSigned(readInt(in)) != s.signedValue) throw std::runtime_error("Failed test int load.");
        if (readHost<float>(in) != s.floatValue) throw std::runtime_error("Failed test float load.");
        if (readHost<double>(in) != s.doubleValue) throw std::runtime_error("Failed test double load.");
    }
}

}  // namespace velk::utils::binaryio

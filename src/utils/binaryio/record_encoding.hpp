/*
 * Integers get a fixed byte order through shifts, while packHost and unpackHost keep the host's
 * own.
 */
#pragma once

// Byte-level encoding shared by the record functions and the self-test.

#include <cstdint>
#include <cstring>

namespace velk::utils::binaryio::encoding {

inline void packInt32(std::uint32_t value, char bytes[4]) {
    // Lowest byte first: 0x12345678 becomes 78 56 34 12.
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<char>((value >> (8 * k)) & 0xFFu);
}

inline std::uint32_t unpackUint32(const char bytes[4]) {
    std::uint32_t value = 0;
    // Without the unsigned char step, a negative char would sign-extend and set the higher bytes.
    for (int k = 0; k < 4; ++k) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
    return value;
}

// Two's complement without relying on implementation-defined narrowing.
inline std::int32_t toSigned(std::uint32_t value) {
    // For 0xFFFFFFFE, ~value is 1, giving -1 - 1 = -2.
    return value <= 0x7FFFFFFFu ? static_cast<std::int32_t>(value) : -static_cast<std::int32_t>(~value) - 1;
}

template <typename T>
inline void packHost(T value, char* bytes) {
    std::memcpy(bytes, &value, sizeof value);
}

template <typename T>
inline T unpackHost(const char* bytes) {
    T value;
    // Copying works for unaligned bytes too.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace velk::utils::binaryio::encoding

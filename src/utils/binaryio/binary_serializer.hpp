#pragma once

#include <array>

namespace velk::utils::binaryio {

// Reference values for the host-representation test: the packed bytes are the
// little-endian IEEE 754 images of the reference numbers. Records store floats
// and doubles as host bytes, so only hosts where they agree may read or write them.
class BinarySerializer {
public:
    static constexpr float reference_float = -1.23456e32f;
    static constexpr std::array<unsigned char, 4> reference_float_packed_bytes{0x7B, 0xC7, 0xC2, 0xF4};
    static constexpr double reference_double = -1.23456789876543e287;
    static constexpr std::array<unsigned char, 8> reference_double_packed_bytes{0x11, 0xBB, 0xCD, 0x96,
                                                                                0xD9, 0xF1, 0x89, 0xFB};

    // True when the packed bytes read as a host value equal the reference.
    static bool host_float_matches();
    static bool host_double_matches();

    // Round-trips a fixed set of int, float and double records through memory;
    // throws std::runtime_error at the first value that does not come back.
    static void test_all();
};

}  // namespace velk::utils::binaryio

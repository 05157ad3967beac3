#pragma once

// Engine handles for the engine tests: the engine's owners, so that a failing
// assertion leaks nothing, and helpers to wrap and read blobs.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inference/ie_api.hpp"
#include "inference/ie_owners.hpp"

namespace engine_test {

using ie::Blob;
using ie::Network;
using Executable = ie::ExecutableNetwork;
using Request = ie::InferRequest;

// A core made at once; a failure to make it fails the test.
struct Core : ie::Core {
    Core() { EXPECT_EQ(ie_core_create("", out()), OK) << ie_last_error(); }
};

inline Blob wrap(void* data, size_t bytes, precision_e precision, layout_e layout, std::vector<size_t> dims) {
    tensor_desc_t desc{};
    desc.layout = layout;
    desc.precision = precision;
    desc.dims.ranks = dims.size();
    for (size_t i = 0; i < dims.size(); ++i) desc.dims.dims[i] = dims[i];
    Blob blob;
    EXPECT_EQ(ie_blob_make_memory_from_preallocated(&desc, data, bytes, blob.out()), OK) << ie_last_error();
    return blob;
}

// Reads a network held in memory; returns the status and leaves the network in `network`.
inline IEStatusCode readFromMemory(ie_core_t* core, const std::string& xml, std::vector<uint8_t> weights,
                                   Network& network) {
    Blob blob = wrap(weights.data(), weights.size(), U8, C, {weights.size()});
    return ie_core_read_network_from_memory(core, reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), blob.get(),
                                            network.out());
}

inline std::vector<size_t> dimsOf(const ie_blob_t* blob) {
    dimensions_t dims{};
    EXPECT_EQ(ie_blob_get_dims(blob, &dims), OK);
    return std::vector<size_t>(dims.dims, dims.dims + dims.ranks);
}

inline const float* dataOf(const ie_blob_t* blob) {
    ie_blob_buffer_t buffer{};
    EXPECT_EQ(ie_blob_get_cbuffer(blob, &buffer), OK);
    return static_cast<const float*>(buffer.cbuffer);
}

}  // namespace engine_test

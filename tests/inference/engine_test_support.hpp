#pragma once

// Small RAII owners for engine handles so that a failing assertion leaks nothing.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inference/ie_api.hpp"

namespace engine_test {

struct Core {
    ie_core_t* handle = nullptr;
    Core() { EXPECT_EQ(ie_core_create("", &handle), OK) << ie_last_error(); }
    ~Core() { ie_core_free(&handle); }
};

struct Network {
    ie_network_t* handle = nullptr;
    ~Network() { ie_network_free(&handle); }
};

struct Executable {
    ie_executable_network_t* handle = nullptr;
    ~Executable() { ie_exec_network_free(&handle); }
};

struct Request {
    ie_infer_request_t* handle = nullptr;
    ~Request() { ie_infer_request_free(&handle); }
};

struct Blob {
    ie_blob_t* handle = nullptr;
    Blob() = default;
    Blob(const Blob&) = delete;
    Blob(Blob&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    Blob& operator=(Blob&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~Blob() { ie_blob_free(&handle); }
};

inline Blob wrap(void* data, size_t bytes, precision_e precision, layout_e layout, std::vector<size_t> dims) {
    tensor_desc_t desc{};
    desc.layout = layout;
    desc.precision = precision;
    desc.dims.ranks = dims.size();
    for (size_t i = 0; i < dims.size(); ++i) desc.dims.dims[i] = dims[i];
    Blob blob;
    EXPECT_EQ(ie_blob_make_memory_from_preallocated(&desc, data, bytes, &blob.handle), OK) << ie_last_error();
    return blob;
}

// Reads a network held in memory; returns the status and leaves the network in `network`.
inline IEStatusCode readFromMemory(ie_core_t* core, const std::string& xml, std::vector<uint8_t> weights,
                                   Network& network) {
    Blob blob = wrap(weights.data(), weights.size(), U8, C, {weights.size()});
    return ie_core_read_network_from_memory(core, reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), blob.handle,
                                            &network.handle);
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

#pragma once

// One owner type per engine handle: each releases its handle with the
// handle's own ie_*_free function on every way out, so no caller writes a
// release by hand.

#include <cstddef>
#include <string>
#include <utility>

#include "inference/ie_api.hpp"

namespace ie {

// Owns one handle of type T, released with Release. Movable, not copyable.
template <typename T, IEStatusCode (*Release)(T**)>
class Owner {
public:
    Owner() = default;
    explicit Owner(T* handle) noexcept : handle_(handle) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    Owner(Owner&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Owner& operator=(Owner&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    // A failed release cannot be acted on here; call reset() to see its status.
    ~Owner() { reset(); }

    // The handle, still owned; null when empty.
    T* get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // Releases what is held and gives the place a creating call fills.
    T** out() noexcept {
        reset();
        return &handle_;
    }

    // Releases the handle now (OK when empty) and leaves the owner empty.
    IEStatusCode reset() noexcept {
        if (handle_ == nullptr) {
            return OK;
        }
        const IEStatusCode status = Release(&handle_);
        handle_ = nullptr;
        return status;
    }

private:
    T* handle_ = nullptr;
};

using Core = Owner<ie_core_t, ie_core_free>;
using Network = Owner<ie_network_t, ie_network_free>;
using ExecutableNetwork = Owner<ie_executable_network_t, ie_exec_network_free>;
using InferRequest = Owner<ie_infer_request_t, ie_infer_request_free>;
using Blob = Owner<ie_blob_t, ie_blob_free>;

// The input shape list ie_network_get_input_shapes fills.
class InputShapes {
public:
    InputShapes() = default;
    InputShapes(const InputShapes&) = delete;
    InputShapes& operator=(const InputShapes&) = delete;
    ~InputShapes() { reset(); }

    // Releases what is held and gives the place ie_network_get_input_shapes fills.
    input_shapes_t* out() noexcept {
        reset();
        return &list_;
    }
    // Releases the list now and leaves it empty.
    IEStatusCode reset() noexcept { return ie_network_input_shapes_free(&list_); }
    input_shapes_t& list() noexcept { return list_; }
    const input_shapes_t& list() const noexcept { return list_; }

private:
    input_shapes_t list_{};
};

// A string the engine allocated (an output name, a report).
class Text {
public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { ie_network_name_free(&text_); }

    // Releases what is held and gives the place a call that makes a string fills.
    char** out() noexcept {
        ie_network_name_free(&text_);
        return &text_;
    }
    const char* get() const noexcept { return text_; }
    // A copy; empty when the engine gave none.
    std::string str() const { return text_ != nullptr ? std::string(text_) : std::string(); }

private:
    char* text_ = nullptr;
};

// Wraps size bytes at data (not copied; they must outlive the blob) as a
// one-dimensional 8-bit blob, the form weights held in memory are given in.
inline IEStatusCode wrapBytes(void* data, std::size_t size, Blob& blob) {
    tensor_desc_t desc{};
    desc.layout = C;
    desc.dims.ranks = 1;
    desc.dims.dims[0] = size;
    desc.precision = U8;
    return ie_blob_make_memory_from_preallocated(&desc, data, size, blob.out());
}

}  // namespace ie

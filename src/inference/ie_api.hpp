#pragma once

// The flat inference-engine interface the CNN block and the model container
// are written against, served by oneDNN (float and int8) or OpenCV's DNN module. Every function returns a
// status (0 is success); on failure ie_last_error() tells what went wrong.
// Handles are opaque; each has its own release function.

#include <cstddef>
#include <cstdint>

#include "inference/ie_status.hpp"

typedef struct ie_core ie_core_t;
typedef struct ie_network ie_network_t;
typedef struct ie_executable_network ie_executable_network_t;
typedef struct ie_infer_request ie_infer_request_t;
typedef struct ie_blob ie_blob_t;

typedef enum {
    UNSPECIFIED = 255,
    FP32 = 10,
    FP16 = 11,
    I16 = 30,
    U8 = 40,
    I8 = 50,
    I32 = 70,
    I64 = 72,
} precision_e;

typedef enum {
    ANY = 0,
    NCHW = 1,
    NHWC = 2,
    C = 96,
} layout_e;

typedef struct dimensions {
    size_t ranks;
    size_t dims[IE_MAX_DIMS];
} dimensions_t;

typedef struct tensor_desc {
    layout_e layout;
    dimensions_t dims;  // always in N, C, H, W order whatever the memory layout
    precision_e precision;
} tensor_desc_t;

typedef struct input_shape {
    char* name;
    dimensions_t shape;
} input_shape_t;

typedef struct input_shapes {
    input_shape_t* shapes;
    size_t shape_num;
} input_shapes_t;

// A linked list of name/value settings; a single entry with null name is empty.
typedef struct ie_config {
    const char* name;
    const char* value;
    struct ie_config* next;
} ie_config_t;

typedef struct ie_blob_buffer {
    union {
        void* buffer;
        const void* cbuffer;
    };
} ie_blob_buffer_t;

// What the last failing call on this thread said, or "" after success. The
// release functions (ie_*_free) leave it as it is, so it survives clean-up.
const char* ie_last_error(void);

IEStatusCode ie_core_create(const char* xml_config_file, ie_core_t** core);
IEStatusCode ie_core_free(ie_core_t** core);

// weights_file may be null or "": the weights are then read from the file with
// the description's name and the extension .bin.
IEStatusCode ie_core_read_network(ie_core_t* core, const char* xml, const char* weights_file, ie_network_t** network);
// The network copies what it needs: weights_blob's memory may be freed afterwards.
IEStatusCode ie_core_read_network_from_memory(ie_core_t* core, const uint8_t* xml_content, size_t xml_content_size,
                                              const ie_blob_t* weights_blob, ie_network_t** network);
IEStatusCode ie_network_free(ie_network_t** network);

IEStatusCode ie_network_set_input_precision(ie_network_t* network, const char* input_name, precision_e precision);
IEStatusCode ie_network_get_input_shapes(ie_network_t* network, input_shapes_t* shapes);
IEStatusCode ie_network_input_shapes_free(input_shapes_t* shapes);
IEStatusCode ie_network_reshape(ie_network_t* network, const input_shapes_t shapes);
IEStatusCode ie_network_get_outputs_number(const ie_network_t* network, size_t* size);
// *name is allocated by the engine; release it with ie_network_name_free.
IEStatusCode ie_network_get_output_name(const ie_network_t* network, size_t number, char** name);
IEStatusCode ie_network_name_free(char** name);

// The executable network and its requests stay valid after the network and core are freed.
// config keys: "BACKEND" = "onednn" (the default where built) or "opencv"; "INFERENCE_PRECISION" = "int8"
// (default) or "f32", for oneDNN; "THREADS" = N (default: every core).
IEStatusCode ie_core_load_network(ie_core_t* core, const ie_network_t* network, const char* device_name,
                                  const ie_config_t* config, ie_executable_network_t** exe_network);
IEStatusCode ie_exec_network_free(ie_executable_network_t** exe_network);
// How the loaded network runs: "backend: NAME", "convolutions: I int8, F float" and one line per
// convolution left in float saying why. *report is allocated by the engine; release it with ie_network_name_free.
IEStatusCode ie_exec_network_get_report(const ie_executable_network_t* exe_network, char** report);

IEStatusCode ie_exec_network_create_infer_request(ie_executable_network_t* exe_network, ie_infer_request_t** request);
IEStatusCode ie_infer_request_free(ie_infer_request_t** request);
// Output blobs live as long as the request and are refilled by every inference.
IEStatusCode ie_infer_request_get_blob(ie_infer_request_t* request, const char* name, ie_blob_t** blob);
// The input blob may be interleaved 8-bit (NHWC, U8); the request converts it as the network needs.
IEStatusCode ie_infer_request_set_blob(ie_infer_request_t* request, const char* name, const ie_blob_t* blob);
IEStatusCode ie_infer_request_infer(ie_infer_request_t* request);
// Runs the request once untimed and then `repeat` times, timing every step of the network (the input's
// conversion included): one line per step in running order, "NAME\tKIND\tKERNEL\tMILLISECONDS" with the
// median time. *table is allocated by the engine; release it with ie_network_name_free.
IEStatusCode ie_infer_request_profile(ie_infer_request_t* request, int repeat, char** table);

// Wraps caller memory without copying; it must outlive the blob's use.
IEStatusCode ie_blob_make_memory_from_preallocated(const tensor_desc_t* desc, void* ptr, size_t size, ie_blob_t** blob);
IEStatusCode ie_blob_free(ie_blob_t** blob);
IEStatusCode ie_blob_get_dims(const ie_blob_t* blob, dimensions_t* dims);
IEStatusCode ie_blob_get_cbuffer(const ie_blob_t* blob, ie_blob_buffer_t* buffer);

/*
 * Implements the C interface on top of the C++ engine. Most entry points run their body inside
 * guarded(), which turns exceptions into a status code and a per-thread message. A network is
 * read, optionally reshaped, then compiled into an executable network, from which requests are
 * created; each request owns its float input and output buffers. Bound blobs are only referenced
 * until inference, when they are converted into those buffers and the model runs over them.
 * Handles share their contents through shared pointers, so freeing one drops a reference rather
 * than the data others still use.
 */
#include "inference/ie_api.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "inference/backend.hpp"
#include "inference/graph_shapes.hpp"
#include "inference/ir_reader.hpp"

using engine::EngineError;
using engine::Graph;
using engine::Shape;

namespace {

// One text per thread, so a failure in one thread does not overwrite the message another is about
// to read.
thread_local std::string lastError;

using ShapeMap = std::map<std::string, Shape>;

// `data` points either into `storage` or at memory the caller owns, in which case `storage` is
// empty. `size` is in bytes. Handles share one BlobData by pointer; a plain copy would keep
// pointing into the original's storage.
struct BlobData {
    tensor_desc_t desc{};
    void* data = nullptr;
    size_t size = 0;
    std::vector<float> storage;  // for blobs the engine owns
};

// Bytes per element. 0 marks a precision without a known size, which
// ie_blob_make_memory_from_preallocated() turns into an error.
size_t precisionSize(precision_e p) {
    switch (p) {
        case FP32:
        case I32: return 4;
        case FP16:
        case I16: return 2;
        case U8:
        case I8: return 1;
        case I64: return 8;
        default: return 0;
    }
}

// The rank is checked before it bounds the loop over `dims`, and each dimension before the cast,
// since a huge size_t would turn negative as int64_t.
Shape dimsToShape(const dimensions_t& d) {
    if (d.ranks > IE_MAX_DIMS) throw EngineError(PARAMETER_MISMATCH, "more than 8 dimensions");
    Shape s;
    for (size_t i = 0; i < d.ranks; ++i) {
        if (d.dims[i] > static_cast<size_t>(engine::kMaxElements))
            throw EngineError(OUT_OF_BOUNDS, "dimension " + std::to_string(d.dims[i]) + " is too large");
        s.push_back(static_cast<int64_t>(d.dims[i]));
    }
    return s;
}

dimensions_t shapeToDims(const Shape& s) {
    dimensions_t d{};
    d.ranks = s.size();
    for (size_t i = 0; i < s.size() && i < IE_MAX_DIMS; ++i) d.dims[i] = static_cast<size_t>(s[i]);
    return d;
}

// Zero-filled, so an input that is never set reads as zeros. `data` is taken after the storage has
// its final size; resizing it later would leave this pointer, and those a request keeps, dangling.
std::shared_ptr<BlobData> ownedFloatBlob(const Shape& shape) {
    auto blob = std::make_shared<BlobData>();
    blob->desc.layout = shape.size() == 4 ? NCHW : ANY;
    blob->desc.precision = FP32;
    blob->desc.dims = shapeToDims(shape);
    blob->storage.assign(static_cast<size_t>(engine::elementCount(shape)), 0.f);
    blob->data = blob->storage.data();
    blob->size = blob->storage.size() * sizeof(float);
    return blob;
}

// Keeps C++ exceptions from crossing into C callers. The OpenCV and bad_alloc handlers must stand
// before std::exception, their base, which would otherwise catch them first and lose their own
// text or status. Success clears the message left by an earlier call.
template <typename Body>
IEStatusCode guarded(const char* function, Body&& body) {
    try {
        body();
        lastError.clear();
        return OK;
    } catch (const EngineError& e) {
        lastError = std::string(function) + ": " + e.what();
        return e.status();
    } catch (const cv::Exception& e) {
        lastError = std::string(function) + ": OpenCV: " + e.msg;
        return GENERAL_ERROR;
    } catch (const std::bad_alloc&) {
        lastError = std::string(function) + ": out of memory";
        return NOT_ALLOCATED;
    } catch (const std::exception& e) {
        lastError = std::string(function) + ": " + e.what();
        return GENERAL_ERROR;
    } catch (...) {
        lastError = std::string(function) + ": unknown failure";
        return UNEXPECTED;
    }
}

// Must run inside guarded(), which turns the exception into GENERAL_ERROR.
void require(bool condition, const char* what) {
    if (!condition) throw EngineError(GENERAL_ERROR, std::string(what) + " is null");
}

// Model files are limited to what 32-bit sizes can carry.
constexpr std::streamoff kMaxFileSize = std::streamoff(1) << 31;

std::vector<char> readFile(const std::string& path) {
    // Opened at its end so that tellg() gives the size; the read below first goes back to the
    // start.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw EngineError(NOT_FOUND, "cannot open \"" + path + "\"");
    std::streamoff size = file.tellg();
    if (size < 0) throw EngineError(GENERAL_ERROR, "cannot read \"" + path + "\"");
    if (size >= kMaxFileSize) throw EngineError(OUT_OF_BOUNDS, "\"" + path + "\" is 2 GiB or larger");
    std::vector<char> bytes(static_cast<size_t>(size));
    file.seekg(0);
    // An empty file is valid here and yields an empty vector without a read.
    if (size > 0 && !file.read(bytes.data(), size)) throw EngineError(GENERAL_ERROR, "cannot read \"" + path + "\"");
    return bytes;
}

// A dot counts as an extension only after the last separator: "a/net.xml" gives "a/net.bin", while
// "models.v2/net" gives "models.v2/net.bin". Both slash styles are recognised.
std::string defaultWeightsPath(const std::string& xml) {
    size_t slash = xml.find_last_of("/\\");
    size_t dot = xml.find_last_of('.');
    std::string stem =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? xml.substr(0, dot) : xml;
    return stem + ".bin";
}

// A read network's constants are many large blocks, freed together once it
// is compiled; the C library keeps freed blocks for reuse, which would hold
// them resident for the rest of the run. Gives their pages back (glibc).
void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

// Carries no state; the entry points only check that the pointer is not null.
struct ie_core {};

// The graph is constant once read. A reshape replaces `inputShapes` alone, and loading infers the
// remaining shapes from it.
struct ie_network {
    std::shared_ptr<const Graph> graph;
    ShapeMap inputShapes;
    std::map<std::string, precision_e> precisions;
};

// Fixed once loaded, except for `spare`, which is touched only under spareMutex so that several
// threads can create requests from one network.
struct ie_executable_network {
    std::shared_ptr<const Graph> graph;
    ShapeMap inputShapes;
    std::vector<Shape> shapes;
    std::shared_ptr<const engine::CompiledModel> compiled;  // weights and kernels every request shares
    std::unique_ptr<engine::ModelRun> spare;                // readied while loading, handed to the first request
    std::mutex spareMutex;
};

// A handle of its own over shared contents: the caller may free it right after binding it, as the
// request keeps the contents alive.
struct ie_blob {
    std::shared_ptr<BlobData> data;
};

// The vectors are parallel: position k of the input ones belongs to graph->parameters[k], position
// k of the output ones to graph->outputs[k].
struct ie_infer_request {
    std::shared_ptr<const Graph> graph;
    std::unique_ptr<engine::ModelRun> run;             // this request's tensors over the executable network's model
    std::vector<Shape> inputShapes;                    // per parameter
    std::vector<std::shared_ptr<BlobData>> bound;      // what set_blob gave, per parameter
    std::vector<std::shared_ptr<BlobData>> ownInputs;  // float NCHW fed to the network, per parameter
    std::vector<Shape> outputShapes;
    std::vector<std::shared_ptr<BlobData>> outputs;
    // These raw pointers are collected once at creation and stay valid because the owned buffers
    // are never resized or replaced.
    std::vector<const float*> inputData;  // over ownInputs
    std::vector<float*> outputData;       // over outputs
};

namespace {

// A copy the caller releases with ie_network_name_free.
char* engineText(const std::string& text) {
    // Allocated with malloc because ie_network_name_free() releases it with free(). The extra byte
    // holds the terminating zero.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Returns the position in graph.parameters, which indexes the request's vectors, not the node's
// index in the graph. -1 when no input has the name.
int parameterIndex(const Graph& graph, const char* name) {
    for (size_t k = 0; k < graph.parameters.size(); ++k)
        if (graph.nodes[graph.parameters[k]].name == name) return static_cast<int>(k);
    return -1;
}

// Writes the bound input into the request's float NCHW buffer.
void convertInput(const BlobData& src, const Shape& shape, BlobData& dst) {
    // Relies on checkInputBlob() having accepted the blob: the source then holds `count` elements
    // of U8 or FP32.
    size_t count = dst.storage.size();
    float* out = dst.storage.data();
    // Float data that is not interleaved already has the network's form, so its bytes are copied
    // as they are.
    if (src.desc.precision == FP32 && src.desc.layout != NHWC) {
        std::memcpy(out, src.data, count * sizeof(float));
        return;
    }
    bool interleaved = src.desc.layout == NHWC && shape.size() == 4;
    size_t n = static_cast<size_t>(shape[0]), c = shape.size() > 1 ? static_cast<size_t>(shape[1]) : 1;
    // Elements in one channel of one image: [1,3,224,224] holds 150528 values, and 150528 / 3 =
    // 50176. The lower bound of 1 avoids a division by zero for an empty shape.
    size_t plane = count / std::max<size_t>(1, n * c);
    // A generic lambda, so the same loops are instantiated for bytes and for floats. Values change
    // type only; there is no scaling.
    auto convert = [&](auto* in) {
        if (!interleaved) {
            for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
            return;
        }
        for (size_t b = 0; b < n; ++b) {
            const auto* image = in + b * plane * c;
            float* target = out + b * plane * c;
            // Same mapping as the general loop below with one pointer per plane. With 4 pixels per
            // plane, channel 2 of pixel 1 moves from image[5] to target[9].
            if (c == 3) {
                float* p0 = target;
                float* p1 = target + plane;
                float* p2 = target + 2 * plane;
                for (size_t i = 0; i < plane; ++i) {
                    p0[i] = static_cast<float>(image[3 * i]);
                    p1[i] = static_cast<float>(image[3 * i + 1]);
                    p2[i] = static_cast<float>(image[3 * i + 2]);
                }
            } else {
                for (size_t i = 0; i < plane; ++i)
                    for (size_t k = 0; k < c; ++k) target[k * plane + i] = static_cast<float>(image[i * c + k]);
            }
        }
    };
    // Anything but U8 is read as float, which holds because checkInputBlob() lets only these two
    // precisions through.
    if (src.desc.precision == U8)
        convert(static_cast<const uint8_t*>(src.data));
    else
        convert(static_cast<const float*>(src.data));
}

void checkInputBlob(const BlobData& blob, const Shape& shape, const std::string& name) {
    if (blob.desc.precision != U8 && blob.desc.precision != FP32)
        throw EngineError(PARAMETER_MISMATCH, "input \"" + name + "\" takes U8 or FP32 blobs");
    if (blob.desc.layout == NHWC && shape.size() != 4)
        throw EngineError(PARAMETER_MISMATCH, "input \"" + name + "\" is not four-dimensional");
    // Dimensions are compared in the network's order whatever the layout: an NHWC blob still
    // describes itself as N, C, H, W, and the layout only tells how its memory is arranged.
    if (dimsToShape(blob.desc.dims) != shape)
        throw EngineError(PARAMETER_MISMATCH, "input \"" + name + "\" expects " + engine::shapeText(shape) +
                                                  ", the blob has " + engine::shapeText(dimsToShape(blob.desc.dims)));
    // In bytes: a [1,3,224,224] input needs 150528 for U8 and 602112 for FP32. A larger blob is
    // accepted and its tail ignored.
    size_t needed = static_cast<size_t>(engine::elementCount(shape)) * precisionSize(blob.desc.precision);
    if (blob.size < needed || !blob.data)
        throw EngineError(PARAMETER_MISMATCH, "input \"" + name + "\" blob holds " + std::to_string(blob.size) +
                                                  " bytes, needs " + std::to_string(needed));
}

// The load configuration: "BACKEND" (opencv, onednn), "INFERENCE_PRECISION"
// (int8, f32; oneDNN only) and "THREADS" (a positive count).
engine::BackendChoice backendChoice(const ie_config_t* config) {
    // A null list leaves the defaults untouched. When a key is repeated the later entry wins, as
    // each one simply overwrites its field.
    engine::BackendChoice choice;
    for (const ie_config_t* c = config; c; c = c->next) {
        // An entry without a name is skipped, while a null value is treated as empty text, which
        // all three keys refuse.
        if (!c->name) continue;
        const std::string name = c->name, value = c->value ? c->value : "";
        auto refuse = [&] {
            throw EngineError(PARAMETER_MISMATCH, "configuration " + name + "=\"" + value + "\" is not valid");
        };
        if (name == "BACKEND") {
            if (value == "opencv")
                choice.kind = engine::BackendKind::OpenCV;
            else if (value == "onednn")
                choice.kind = engine::BackendKind::OneDnn;
            else
                refuse();
        } else if (name == "INFERENCE_PRECISION") {
            if (value != "int8" && value != "f32") refuse();
            choice.int8 = value == "int8";
        } else if (name == "THREADS") {
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            // `*end` refuses trailing text such as "8x", and the empty check covers text in which
            // strtol finds nothing to reject. A number too large for long is clamped by strtol and
            // so fails the upper limit.
            if (value.empty() || *end || n < 1 || n > 1024) refuse();
            choice.threads = static_cast<int>(n);
        } else {
            throw EngineError(NOT_IMPLEMENTED, "unknown configuration key \"" + name + "\"");
        }
    }
    return choice;
}

}  // namespace

// The pointer refers to the calling thread's own string, so it holds only until that thread's next
// guarded call; copy the text to keep it. Empty after a success.
const char* ie_last_error(void) { return lastError.c_str(); }

IEStatusCode ie_core_create(const char* xml_config_file, ie_core_t** core) {
    return guarded("ie_core_create", [&] {
        require(core, "core");
        if (xml_config_file && *xml_config_file)
            throw EngineError(NOT_IMPLEMENTED, "device configuration files are not supported");
        // OpenCV's warnings would otherwise reach the program's standard error.
        static const bool quiet = [] {
            // Runs once, with the first core created; initialisation of a function's static is
            // thread-safe. The log level applies to the whole process, not to this core.
            cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
            return true;
        }();
        (void)quiet;
        *core = new ie_core();
    });
}

// Like the other free functions it accepts a null argument or a null handle, and clears the handle
// so that a second call does nothing. It bypasses guarded(), so the last error message survives
// the clean-up.
IEStatusCode ie_core_free(ie_core_t** core) {
    if (core) {
        delete *core;
        *core = nullptr;
    }
    return OK;
}

// Takes the graph by value and moves it into shared constant storage. Each input starts with its
// declared shape and FP32, which gives both maps one entry per Parameter name; later lookups
// depend on that.
static ie_network_t* makeNetwork(Graph graph) {
    auto network = std::make_unique<ie_network>();
    auto shared = std::make_shared<const Graph>(std::move(graph));
    for (int p : shared->parameters) {
        const engine::Node& node = shared->nodes[p];
        network->inputShapes[node.name] = node.declaredOut;
        network->precisions[node.name] = FP32;
    }
    network->graph = std::move(shared);
    return network.release();
}

IEStatusCode ie_core_read_network(ie_core_t* core, const char* xml, const char* weights_file, ie_network_t** network) {
    return guarded("ie_core_read_network", [&] {
        require(core, "core");
        require(xml, "description path");
        require(network, "network");
        std::vector<char> description = readFile(xml);
        // A null or empty weights path selects the .bin file next to the description.
        std::string weightsPath = weights_file && *weights_file ? weights_file : defaultWeightsPath(xml);
        std::vector<char> weights = readFile(weightsPath);
        try {
            *network =
                makeNetwork(engine::readIrGraph(description.data(), description.size(),
                                                reinterpret_cast<const uint8_t*>(weights.data()), weights.size()));
        } catch (const EngineError& e) {
            // Rethrown with the model's path in front and the status unchanged, so the caller
            // still sees the original kind of failure.
            throw EngineError(e.status(), std::string(xml) + ": " + e.what());
        }
    });
}

IEStatusCode ie_core_read_network_from_memory(ie_core_t* core, const uint8_t* xml_content, size_t xml_content_size,
                                              const ie_blob_t* weights_blob, ie_network_t** network) {
    return guarded("ie_core_read_network_from_memory", [&] {
        require(core, "core");
        require(xml_content, "description");
        require(network, "network");
        const uint8_t* weights = nullptr;
        size_t weightsSize = 0;
        // Without a blob the reader gets a null pointer and size 0, leaving it to decide whether
        // the model needs weights.
        if (weights_blob && weights_blob->data) {
            weights = static_cast<const uint8_t*>(weights_blob->data->data);
            weightsSize = weights_blob->data->size;
        }
        *network = makeNetwork(
            engine::readIrGraph(reinterpret_cast<const char*>(xml_content), xml_content_size, weights, weightsSize));
    });
}

// An executable network has a graph of its own without constants, so it neither needs this handle
// afterwards nor keeps this graph alive.
IEStatusCode ie_network_free(ie_network_t** network) {
    if (network && *network) {
        delete *network;
        *network = nullptr;
        // After the delete, since only blocks already freed can be given back.
        returnFreedMemory();
    }
    return OK;
}

IEStatusCode ie_network_set_input_precision(ie_network_t* network, const char* input_name, precision_e precision) {
    return guarded("ie_network_set_input_precision", [&] {
        require(network, "network");
        require(input_name, "input name");
        // find() rather than the index operator, which would silently add an entry for a misspelt
        // name.
        auto it = network->precisions.find(input_name);
        if (it == network->precisions.end())
            throw EngineError(NOT_FOUND, std::string("no input \"") + input_name + "\"");
        if (precision != U8 && precision != FP32) throw EngineError(NOT_IMPLEMENTED, "inputs take U8 or FP32 only");
        it->second = precision;
    });
}

IEStatusCode ie_network_get_input_shapes(ie_network_t* network, input_shapes_t* shapes) {
    return guarded("ie_network_get_input_shapes", [&] {
        require(network, "network");
        require(shapes, "shape list");
        // Emptied before anything can fail, so after an error in the allocations below the caller
        // holds a list that can still be passed to the free function.
        shapes->shapes = nullptr;
        shapes->shape_num = 0;
        const Graph& graph = *network->graph;
        size_t count = graph.parameters.size();
        auto* list = static_cast<input_shape_t*>(std::calloc(count, sizeof(input_shape_t)));
        if (!list) throw std::bad_alloc();
        for (size_t k = 0; k < count; ++k) {
            const std::string& name = graph.nodes[graph.parameters[k]].name;
            list[k].name = static_cast<char*>(std::malloc(name.size() + 1));
            if (!list[k].name) {
                // Names 0 to k - 1 are allocated at this point, so a list of length k frees
                // exactly those and the array itself.
                input_shapes_t partial{list, k};
                ie_network_input_shapes_free(&partial);
                throw std::bad_alloc();
            }
            std::memcpy(list[k].name, name.c_str(), name.size() + 1);
            // at() finds every name because makeNetwork() entered all parameters and a reshape
            // never removes any.
            list[k].shape = shapeToDims(network->inputShapes.at(name));
        }
        // Published only when complete; from here on the caller owns the array and its names.
        shapes->shapes = list;
        shapes->shape_num = count;
    });
}

// Releases the names first, then the array that holds them. Clearing both fields makes a repeated
// call harmless.
IEStatusCode ie_network_input_shapes_free(input_shapes_t* shapes) {
    if (!shapes) return OK;
    for (size_t k = 0; shapes->shapes && k < shapes->shape_num; ++k) std::free(shapes->shapes[k].name);
    std::free(shapes->shapes);
    shapes->shapes = nullptr;
    shapes->shape_num = 0;
    return OK;
}

IEStatusCode ie_network_reshape(ie_network_t* network, const input_shapes_t shapes) {
    return guarded("ie_network_reshape", [&] {
        require(network, "network");
        if (shapes.shape_num && !shapes.shapes) throw EngineError(GENERAL_ERROR, "shape list is null");
        // Changes go into a copy that replaces the original only after every entry and the
        // inferred shapes have passed, so a failed reshape leaves the network as it was. Inputs
        // not listed keep their present shape.
        ShapeMap updated = network->inputShapes;
        for (size_t k = 0; k < shapes.shape_num; ++k) {
            const input_shape_t& entry = shapes.shapes[k];
            require(entry.name, "input name");
            auto it = updated.find(entry.name);
            if (it == updated.end()) throw EngineError(NOT_FOUND, std::string("no input \"") + entry.name + "\"");
            Shape shape = dimsToShape(entry.shape);
            // Sizes may change but not the number of dimensions.
            if (shape.size() != it->second.size())
                throw EngineError(PARAMETER_MISMATCH, std::string("input \"") + entry.name + "\" has rank " +
                                                          std::to_string(it->second.size()));
            it->second = shape;
        }
        // The resulting shapes are dropped; loading infers them again. Executable networks loaded
        // earlier took a copy of the input shapes and are not affected.
        engine::inferShapes(*network->graph, updated);  // throws when the new shape does not fit
        network->inputShapes = std::move(updated);
    });
}

IEStatusCode ie_network_get_outputs_number(const ie_network_t* network, size_t* size) {
    return guarded("ie_network_get_outputs_number", [&] {
        require(network, "network");
        require(size, "size");
        *size = network->graph->outputs.size();
    });
}

IEStatusCode ie_network_get_output_name(const ie_network_t* network, size_t number, char** name) {
    return guarded("ie_network_get_output_name", [&] {
        require(network, "network");
        require(name, "name");
        if (number >= network->graph->outputs.size())
            throw EngineError(OUT_OF_BOUNDS, "output " + std::to_string(number) + " does not exist");
        *name = engineText(network->graph->outputs[number].first);
    });
}

// Also the way to release the texts of ie_exec_network_get_report() and
// ie_infer_request_profile(), which come from the same allocator.
IEStatusCode ie_network_name_free(char** name) {
    if (name) {
        std::free(*name);
        *name = nullptr;
    }
    return OK;
}

IEStatusCode ie_core_load_network(ie_core_t* core, const ie_network_t* network, const char* device_name,
                                  const ie_config_t* config, ie_executable_network_t** exe_network) {
    return guarded("ie_core_load_network", [&] {
        require(core, "core");
        require(network, "network");
        require(exe_network, "executable network");
        // The null test comes first, as building a std::string from a null pointer is undefined.
        if (!device_name || std::string(device_name) != "CPU")
            throw EngineError(NOT_FOUND, std::string("unknown device \"") + (device_name ? device_name : "") + "\"");
        // Held by a unique_ptr until the end, so a failure in inference of shapes, compilation or
        // the first run frees the partly built object and leaves the caller's handle unset.
        auto exe = std::make_unique<ie_executable_network>();
        exe->inputShapes = network->inputShapes;
        // Uses the input shapes as they are now, so a reshape must come before loading to have an
        // effect.
        exe->shapes = engine::inferShapes(*network->graph, exe->inputShapes);
        exe->compiled = engine::compileModel(*network->graph, exe->shapes, backendChoice(config));
        // The compiled model holds what it runs; the requests need only the graph's names.
        exe->graph = std::make_shared<const Graph>(engine::withoutConstants(*network->graph));
        exe->spare = exe->compiled->newRun();
        *exe_network = exe.release();
    });
}

IEStatusCode ie_exec_network_free(ie_executable_network_t** exe_network) {
    if (exe_network) {
        delete *exe_network;
        *exe_network = nullptr;
    }
    return OK;
}

IEStatusCode ie_exec_network_create_infer_request(ie_executable_network_t* exe_network, ie_infer_request_t** request) {
    return guarded("ie_exec_network_create_infer_request", [&] {
        require(exe_network, "executable network");
        require(request, "request");
        auto r = std::make_unique<ie_infer_request>();
        r->graph = exe_network->graph;
        {
            // The lock makes sure only one thread gets the spare run. Its scope ends before
            // newRun() below, so creating further runs does not block other threads.
            const std::lock_guard<std::mutex> lock(exe_network->spareMutex);
            r->run = std::move(exe_network->spare);
        }
        // The spare is null once taken, so the second and later requests each make their own.
        if (!r->run) r->run = exe_network->compiled->newRun();
        const Graph& graph = *r->graph;
        for (int p : graph.parameters) {
            // exe_network->shapes is indexed by graph node, while the request's vectors are filled
            // in parameter order.
            const Shape& shape = exe_network->shapes[p];
            r->inputShapes.push_back(shape);
            r->bound.push_back(nullptr);
            // Float buffers are allocated for every input up front, so inference works even when a
            // caller binds nothing and fills these through ie_infer_request_get_blob().
            r->ownInputs.push_back(ownedFloatBlob(shape));
            r->inputData.push_back(r->ownInputs.back()->storage.data());
        }
        for (const auto& output : graph.outputs) {
            r->outputShapes.push_back(exe_network->shapes[output.second]);
            r->outputs.push_back(ownedFloatBlob(r->outputShapes.back()));
            // Points into a buffer kept behind a shared_ptr, so it stays put when the vectors
            // around it grow.
            r->outputData.push_back(r->outputs.back()->storage.data());
        }
        *request = r.release();
    });
}

IEStatusCode ie_infer_request_free(ie_infer_request_t** request) {
    if (request) {
        delete *request;
        *request = nullptr;
    }
    return OK;
}

IEStatusCode ie_infer_request_get_blob(ie_infer_request_t* request, const char* name, ie_blob_t** blob) {
    return guarded("ie_infer_request_get_blob", [&] {
        require(request, "request");
        require(name, "name");
        require(blob, "blob");
        const Graph& graph = *request->graph;
        // Outputs are searched first: a name used for both an input and an output gives the
        // output. The new handle shares the request's buffer, so the results of later runs show up
        // in it without another call.
        for (size_t k = 0; k < graph.outputs.size(); ++k)
            if (graph.outputs[k].first == name) {
                *blob = new ie_blob{request->outputs[k]};
                return;
            }
        // For an input the bound blob is returned if there is one, else the request's own float
        // buffer. Values written into that own buffer reach the network without conversion.
        int p = parameterIndex(graph, name);
        if (p < 0) throw EngineError(NOT_FOUND, std::string("no input or output \"") + name + "\"");
        *blob = new ie_blob{request->bound[p] ? request->bound[p] : request->ownInputs[p]};
    });
}

IEStatusCode ie_infer_request_set_blob(ie_infer_request_t* request, const char* name, const ie_blob_t* blob) {
    return guarded("ie_infer_request_set_blob", [&] {
        require(request, "request");
        require(name, "name");
        require(blob && blob->data, "blob");
        int p = parameterIndex(*request->graph, name);
        if (p < 0) throw EngineError(NOT_FOUND, std::string("no input \"") + name + "\"");
        // Checked before the assignment below, so a refused blob leaves the earlier binding in
        // place.
        checkInputBlob(*blob->data, request->inputShapes[p], name);
        // Keeps the description and pointer, not a copy of the values. They are read at each
        // inference, so a caller can refill the same memory between runs, and memory it supplied
        // itself must stay valid until the last of them.
        request->bound[p] = blob->data;
    });
}

IEStatusCode ie_infer_request_infer(ie_infer_request_t* request) {
    return guarded("ie_infer_request_infer", [&] {
        require(request, "request");
        // Inputs with nothing bound use whatever their own buffer holds. The second test covers a
        // caller that binds back the blob it got from this request: converting it would copy a
        // buffer onto itself, which memcpy does not allow.
        for (size_t k = 0; k < request->inputShapes.size(); ++k)
            if (request->bound[k] && request->bound[k] != request->ownInputs[k])
                convertInput(*request->bound[k], request->inputShapes[k], *request->ownInputs[k]);
        // The results land in the buffers that output blobs already share, replacing those of the
        // previous run.
        request->run->infer(request->inputData, request->outputData);
    });
}

IEStatusCode ie_exec_network_get_report(const ie_executable_network_t* exe_network, char** report) {
    return guarded("ie_exec_network_get_report", [&] {
        require(exe_network, "executable network");
        require(report, "report");
        const engine::BackendReport& r = exe_network->compiled->report();
        std::string text = "backend: " + r.backend + "\n";
        // Left out when the backend reports none, so readers of this text should look for the
        // line's label and not its position.
        if (!r.instructionSet.empty()) text += "instruction set: " + r.instructionSet + "\n";
        text += "convolutions: " + std::to_string(r.int8Convolutions) + " int8, " +
                std::to_string(r.floatConvolutions) + " float\n";
        for (const std::string& line : r.fallbacks) text += line + "\n";
        for (const std::string& line : r.routes) text += line + "\n";
        *report = engineText(text);
    });
}

IEStatusCode ie_infer_request_profile(ie_infer_request_t* request, int repeat, char** table) {
    return guarded("ie_infer_request_profile", [&] {
        require(request, "request");
        require(table, "table");
        if (repeat < 1) throw EngineError(PARAMETER_MISMATCH, "repeat must be at least 1");
        std::vector<engine::StepTime> steps;
        std::vector<double> conversion;
        for (size_t k = 0; k < request->inputShapes.size(); ++k)
            if (request->bound[k] && request->bound[k] != request->ownInputs[k]) {
                // One run more than asked, with the first left out of the times as a warm-up:
                // repeat 3 converts four times and takes the median of three.
                for (int run = 0; run <= repeat; ++run) {
                    const auto start = std::chrono::steady_clock::now();
                    convertInput(*request->bound[k], request->inputShapes[k], *request->ownInputs[k]);
                    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
                    if (run > 0) conversion.push_back(took.count());
                }
                steps.push_back({request->graph->nodes[request->graph->parameters[k]].name, "layout", "to float planes",
                                 engine::medianOf(conversion)});
                // Emptied so that the next input's median does not include this one's times.
                conversion.clear();
            }
        // Comes after the conversions, so the model is profiled on the currently bound data, and
        // the layout rows stand first in the table.
        for (engine::StepTime& step : request->run->profile(request->inputData, request->outputData, repeat))
            steps.push_back(std::move(step));
        std::ostringstream text;
        // Together with std::fixed this means four digits after the decimal point. Each row is
        // name, kind, kernel and milliseconds, separated by tabs.
        text.precision(4);
        text << std::fixed;
        for (const engine::StepTime& step : steps)
            text << step.name << '\t' << step.kind << '\t' << step.kernel << '\t' << step.milliseconds << '\n';
        *table = engineText(text.str());
    });
}

IEStatusCode ie_blob_make_memory_from_preallocated(const tensor_desc_t* desc, void* ptr, size_t size,
                                                   ie_blob_t** blob) {
    return guarded("ie_blob_make_memory_from_preallocated", [&] {
        require(desc, "tensor description");
        require(blob, "blob");
        size_t each = precisionSize(desc->precision);
        if (!each) throw EngineError(NOT_IMPLEMENTED, "unknown precision " + std::to_string(desc->precision));
        Shape shape = dimsToShape(desc->dims);
        // Computed here in unsigned 64-bit arithmetic, from the element size up: FP32
        // [1,3,224,224] gives 4 * 150528 = 602112.
        uint64_t bytes = each;
        for (int64_t d : shape) {
            // Dividing the limit of 2^62 tests the product before it is formed, so the
            // multiplication below cannot wrap around. A zero dimension is let through first, as
            // it would divide by zero.
            if (d != 0 && bytes > (uint64_t(1) << 62) / static_cast<uint64_t>(d))
                throw EngineError(OUT_OF_BOUNDS, "blob dimensions are too large");
            bytes *= static_cast<uint64_t>(d);
        }
        if (size < bytes)
            throw EngineError(PARAMETER_MISMATCH, "blob of " + std::to_string(size) + " bytes is smaller than its " +
                                                      std::to_string(bytes) + "-byte description");
        // A null pointer is accepted only for a size of 0, which the check above allows only when
        // the description itself is empty.
        if (!ptr && size) throw EngineError(GENERAL_ERROR, "blob memory is null");
        // Nothing is copied: `storage` stays empty and the caller keeps ownership of the memory,
        // which has to outlive every use of the blob.
        auto data = std::make_shared<BlobData>();
        data->desc = *desc;
        data->data = ptr;
        data->size = size;
        *blob = new ie_blob{std::move(data)};
    });
}

// Drops this handle's share. Contents still bound to a request live on, and memory supplied by the
// caller is never freed here.
IEStatusCode ie_blob_free(ie_blob_t** blob) {
    if (blob) {
        delete *blob;
        *blob = nullptr;
    }
    return OK;
}

IEStatusCode ie_blob_get_dims(const ie_blob_t* blob, dimensions_t* dims) {
    return guarded("ie_blob_get_dims", [&] {
        require(blob && blob->data, "blob");
        require(dims, "dimensions");
        *dims = blob->data->desc.dims;
    });
}

IEStatusCode ie_blob_get_cbuffer(const ie_blob_t* blob, ie_blob_buffer_t* buffer) {
    return guarded("ie_blob_get_cbuffer", [&] {
        require(blob && blob->data, "blob");
        require(buffer, "buffer");
        // The live memory, not a copy. For an output blob the next inference overwrites it, and
        // the pointer is valid only while the blob's contents are.
        buffer->cbuffer = blob->data->data;
    });
}

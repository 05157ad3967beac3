#include "inference/ir_reader.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <opencv2/core.hpp>
#include <pugixml.hpp>

#include "inference/graph_shapes.hpp"
#include "inference/op_table.hpp"

namespace engine {

namespace {

struct RawPort {
    int64_t id = 0;
    bool hasDims = false;
    Shape dims;
    std::string precision;
};

struct RawBlob {
    int64_t offset = 0;
    int64_t size = 0;
    std::string precision;
};

struct RawLayer {
    int64_t id = 0;
    std::string name;
    std::string type;
    std::string precision;
    ptrdiff_t xmlOffset = 0;
    std::map<std::string, std::string> attributes;
    std::vector<RawPort> inputs;
    std::vector<RawPort> outputs;
    std::map<std::string, RawBlob> blobs;
};

std::string where(const RawLayer& layer) {
    return "layer '" + layer.name + "' (" + layer.type + ") at byte " + std::to_string(layer.xmlOffset);
}

[[noreturn]] void fail(const RawLayer& layer, const std::string& what, IEStatusCode status = NETWORK_NOT_READ) {
    throw EngineError(status, where(layer) + ": " + what);
}

int64_t parseInt(const std::string& text, const std::string& what) {
    Node probe;
    probe.name = what;
    probe.attributes["value"] = text;
    return integerAttribute(probe, "value", 0);
}

int64_t requireInt(const RawLayer& layer, const pugi::xml_node& node, const char* key) {
    pugi::xml_attribute attr = node.attribute(key);
    if (!attr) fail(layer, std::string("missing attribute ") + key);
    try {
        return parseInt(attr.value(), key);
    } catch (const EngineError&) {
        fail(layer, std::string("attribute ") + key + "=\"" + attr.value() + "\" is not an integer");
    }
}

RawPort readPort(const RawLayer& layer, const pugi::xml_node& port) {
    RawPort p;
    p.id = requireInt(layer, port, "id");
    p.precision = port.attribute("precision").value();
    for (pugi::xml_node dim : port.children("dim")) {
        p.hasDims = true;
        int64_t value = 0;
        try {
            value = parseInt(dim.text().get(), "dim");
        } catch (const EngineError&) {
            fail(layer, "port " + std::to_string(p.id) + " has a dimension that is not an integer");
        }
        if (value < 0) fail(layer, "port " + std::to_string(p.id) + " has a negative dimension");
        p.dims.push_back(value);
        if (p.dims.size() > IE_MAX_DIMS) fail(layer, "port " + std::to_string(p.id) + " has too many dimensions");
    }
    // A port without <dim> children is a scalar in versions 10 and 11.
    p.hasDims = true;
    return p;
}

RawLayer readLayer(const pugi::xml_node& node) {
    RawLayer layer;
    layer.xmlOffset = node.offset_debug();
    layer.name = node.attribute("name").value();
    layer.type = node.attribute("type").value();
    layer.precision = node.attribute("precision").value();
    layer.id = requireInt(layer, node, "id");
    if (layer.type.empty()) fail(layer, "missing type");
    for (pugi::xml_attribute attr : node.child("data").attributes()) layer.attributes[attr.name()] = attr.value();
    std::set<int64_t> ids;
    for (pugi::xml_node port : node.child("input").children("port")) {
        layer.inputs.push_back(readPort(layer, port));
        if (!ids.insert(layer.inputs.back().id).second)
            fail(layer, "duplicate port " + std::to_string(layer.inputs.back().id));
    }
    for (pugi::xml_node port : node.child("output").children("port")) {
        layer.outputs.push_back(readPort(layer, port));
        if (!ids.insert(layer.outputs.back().id).second)
            fail(layer, "duplicate port " + std::to_string(layer.outputs.back().id));
    }
    for (pugi::xml_node blob : node.child("blobs").children()) {
        RawBlob b;
        b.offset = requireInt(layer, blob, "offset");
        b.size = requireInt(layer, blob, "size");
        b.precision = blob.attribute("precision").value();
        layer.blobs[blob.name()] = b;
    }
    return layer;
}

size_t elementSize(const std::string& type) {
    if (type == "f32" || type == "i32") return 4;
    if (type == "f16") return 2;
    if (type == "i8" || type == "u8") return 1;
    if (type == "i64") return 8;
    return 0;
}

// Version 7 names its precisions differently.
std::string elementTypeOf(const std::string& precision) {
    static const std::map<std::string, std::string> names = {{"FP32", "f32"}, {"FP16", "f16"}, {"I8", "i8"},
                                                             {"U8", "u8"},    {"I32", "i32"},  {"I64", "i64"}};
    auto it = names.find(precision);
    return it == names.end() ? std::string() : it->second;
}

template <typename T>
T load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

TensorPtr decodeBlob(const RawLayer& layer, const uint8_t* weights, size_t weightsSize, int64_t offset, int64_t size,
                     const std::string& elementType, const Shape& shape) {
    size_t each = elementSize(elementType);
    if (!each) fail(layer, "unsupported element type \"" + elementType + "\"", NOT_IMPLEMENTED);
    int64_t count = 0;
    try {
        count = elementCount(shape);
    } catch (const EngineError& e) {
        fail(layer, e.what(), e.status());
    }
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) > weightsSize ||
        static_cast<uint64_t>(size) > weightsSize - static_cast<uint64_t>(offset))
        fail(layer,
             "offset " + std::to_string(offset) + " size " + std::to_string(size) + " is outside the weights (" +
                 std::to_string(weightsSize) + " bytes)",
             OUT_OF_BOUNDS);
    if (static_cast<uint64_t>(count) * each != static_cast<uint64_t>(size))
        fail(layer,
             "size " + std::to_string(size) + " at offset " + std::to_string(offset) + " does not hold " +
                 shapeText(shape) + " of " + elementType,
             PARAMETER_MISMATCH);
    auto tensor = std::make_shared<Tensor>();
    tensor->shape = shape;
    tensor->values.resize(static_cast<size_t>(count));
    const uint8_t* p = weights + offset;
    bool integer = elementType[0] == 'i' || elementType[0] == 'u';
    tensor->isInteger = integer;
    if (integer) tensor->integers.resize(static_cast<size_t>(count));
    size_t n = static_cast<size_t>(count);
    auto decode = [&](auto read) {
        for (size_t i = 0; i < n; ++i, p += each) {
            auto v = read(p);
            tensor->values[i] = static_cast<float>(v);
            if (integer) tensor->integers[i] = static_cast<int64_t>(v);
        }
    };
    if (elementType == "f32")
        decode([](const uint8_t* q) { return load<float>(q); });
    else if (elementType == "f16")
        decode([](const uint8_t* q) { return static_cast<float>(cv::float16_t::fromBits(load<uint16_t>(q))); });
    else if (elementType == "i8")
        decode([](const uint8_t* q) { return load<int8_t>(q); });
    else if (elementType == "u8")
        decode([](const uint8_t* q) { return load<uint8_t>(q); });
    else if (elementType == "i32")
        decode([](const uint8_t* q) { return load<int32_t>(q); });
    else
        decode([](const uint8_t* q) { return load<int64_t>(q); });
    return tensor;
}

Shape shapeAttribute(const RawLayer& layer, const std::string& text) {
    Node probe;
    probe.name = layer.name;
    probe.sourceType = layer.type;
    probe.attributes["shape"] = text;
    Shape shape = integerListAttribute(probe, "shape", {});
    if (shape.size() > IE_MAX_DIMS) fail(layer, "shape has too many dimensions");
    for (int64_t d : shape)
        if (d < 0) fail(layer, "shape has a negative dimension", NOT_IMPLEMENTED);
    return shape;
}

// Node under construction: which layer port feeds which input slot.
struct Pending {
    Node node;
    std::vector<bool> filled;
};

class Builder {
public:
    Builder(const uint8_t* weights, size_t weightsSize, int version, const std::string& netPrecision)
        : weights(weights), weightsSize(weightsSize), version(version), netPrecision(netPrecision) {}

    void addLayer(const RawLayer& layer);
    void connect(int64_t fromLayer, int64_t fromPort, int64_t toLayer, int64_t toPort, ptrdiff_t xmlOffset);
    Graph finish();

private:
    int addNode(const RawLayer& layer, const std::string& type, size_t slots, const std::string& suffix = "");
    int addConstant(const RawLayer& layer, const std::string& suffix, TensorPtr value);
    TensorPtr v7Blob(const RawLayer& layer, const std::string& blobName, const Shape& shape, bool required);
    void bindInput(const RawLayer& layer, size_t portIndex, int node, size_t slot);
    void bindOutput(const RawLayer& layer, int node);
    void copyDeclaredOut(const RawLayer& layer, int node);

    const uint8_t* weights;
    size_t weightsSize;
    int version;
    std::string netPrecision;
    std::vector<Pending> nodes;
    std::vector<RawLayer> layers;
    std::map<int64_t, size_t> layerById;
    std::map<std::pair<int64_t, int64_t>, std::pair<int, size_t>> inputSlots;  // (layer, port) -> (node, slot)
    std::map<std::pair<int64_t, int64_t>, int> outputNodes;                    // (layer, port) -> node
    std::set<std::pair<int64_t, int64_t>> consumedOutputs;
    std::set<int64_t> layersWithConsumers;
};

int Builder::addNode(const RawLayer& layer, const std::string& type, size_t slots, const std::string& suffix) {
    Pending p;
    p.node.name = layer.name + suffix;
    p.node.type = type;
    p.node.sourceType = layer.type;
    p.node.attributes = layer.attributes;
    p.node.inputs.assign(slots, -1);
    p.node.declaredIn.assign(slots, Shape());
    p.filled.assign(slots, false);
    nodes.push_back(std::move(p));
    return static_cast<int>(nodes.size() - 1);
}

int Builder::addConstant(const RawLayer& layer, const std::string& suffix, TensorPtr value) {
    int index = addNode(layer, "Const", 0, suffix);
    nodes[index].node.attributes.clear();
    nodes[index].node.value = std::move(value);
    return index;
}

void Builder::bindInput(const RawLayer& layer, size_t portIndex, int node, size_t slot) {
    const RawPort& port = layer.inputs[portIndex];
    inputSlots[{layer.id, port.id}] = {node, slot};
    if (port.hasDims) nodes[node].node.declaredIn[slot] = port.dims;
}

void Builder::bindOutput(const RawLayer& layer, int node) {
    // Only the first output port carries data on; the others (such as pooling
    // indices) must stay unconnected.
    if (!layer.outputs.empty()) {
        outputNodes[{layer.id, layer.outputs[0].id}] = node;
        copyDeclaredOut(layer, node);
    }
}

void Builder::copyDeclaredOut(const RawLayer& layer, int node) {
    if (!layer.outputs.empty() && layer.outputs[0].hasDims && !(version == 7 && layer.outputs[0].dims.empty())) {
        nodes[node].node.hasDeclaredOut = true;
        nodes[node].node.declaredOut = layer.outputs[0].dims;
    }
}

TensorPtr Builder::v7Blob(const RawLayer& layer, const std::string& blobName, const Shape& shape, bool required) {
    auto it = layer.blobs.find(blobName);
    if (it == layer.blobs.end()) {
        if (required) fail(layer, "missing <" + blobName + "> blob");
        return nullptr;
    }
    std::string precision = it->second.precision;
    if (precision.empty()) precision = layer.precision;
    if (precision.empty() && !layer.outputs.empty()) precision = layer.outputs[0].precision;
    if (precision.empty()) precision = netPrecision;
    if (precision.empty()) precision = "FP32";
    std::string type = elementTypeOf(precision);
    if (type.empty()) fail(layer, "unsupported precision \"" + precision + "\"", NOT_IMPLEMENTED);
    return decodeBlob(layer, weights, weightsSize, it->second.offset, it->second.size, type, shape);
}

void Builder::addLayer(const RawLayer& raw) {
    if (layerById.count(raw.id)) fail(raw, "duplicate layer id " + std::to_string(raw.id));
    layerById[raw.id] = layers.size();
    layers.push_back(raw);
    const RawLayer& layer = layers.back();
    const std::string& t = layer.type;
    auto inputsExactly = [&](size_t n) {
        if (layer.inputs.size() != n)
            fail(layer, "expects " + std::to_string(n) + " input ports, has " + std::to_string(layer.inputs.size()));
    };
    auto plain = [&](const std::string& type) {
        int n = addNode(layer, type, layer.inputs.size());
        for (size_t i = 0; i < layer.inputs.size(); ++i) bindInput(layer, i, n, i);
        bindOutput(layer, n);
        return n;
    };
    if (t != "Result" && layer.outputs.empty()) fail(layer, "has no output port");

    if (version == 7) {
        if (t == "Input") {
            inputsExactly(0);
            int n = plain("Parameter");
            nodes[n].node.declaredOut = layer.outputs[0].dims;
        } else if (t == "Const") {
            inputsExactly(0);
            int n = addConstant(layer, "", v7Blob(layer, "custom", layer.outputs[0].dims, true));
            nodes[n].node.name = layer.name;
            bindOutput(layer, n);
        } else if (t == "Convolution") {
            inputsExactly(1);
            const Shape& in = layer.inputs[0].dims;
            Node probe;
            probe.name = layer.name;
            probe.sourceType = t;
            probe.attributes = layer.attributes;
            int64_t group = integerAttribute(probe, "group", 1);
            int64_t outputs = integerAttribute(probe, "output", 0);
            std::vector<int64_t> kernel = integerListAttribute(probe, "kernel", {});
            if (in.size() != 4 || kernel.size() != 2 || group < 1 || outputs < 1 || in[1] % group != 0)
                fail(layer, "needs a 4-D input port, a 2-D kernel, output and a group that divides the channels",
                     PARAMETER_MISMATCH);
            int n = addNode(layer, "Convolution", 3);
            bindInput(layer, 0, n, 0);
            Shape wShape = {outputs, in[1] / group, kernel[0], kernel[1]};
            nodes[n].node.inputs[1] = addConstant(layer, "/weights", v7Blob(layer, "weights", wShape, true));
            TensorPtr bias = v7Blob(layer, "biases", {1, outputs, 1, 1}, false);
            if (bias) {
                nodes[n].node.inputs[2] = addConstant(layer, "/biases", bias);
            } else {
                nodes[n].node.inputs.resize(2);
                nodes[n].node.declaredIn.resize(2);
            }
            bindOutput(layer, n);
        } else if (t == "ScaleShift") {
            inputsExactly(1);
            const Shape& in = layer.inputs[0].dims;
            if (in.size() < 2) fail(layer, "needs an input port with channels", PARAMETER_MISMATCH);
            Shape perChannel(in.size(), 1);
            perChannel[1] = in[1];
            int scale = addNode(layer, "Eltwise", 2, "/scale");
            nodes[scale].node.attributes = {{"operation", "prod"}};
            bindInput(layer, 0, scale, 0);
            nodes[scale].node.inputs[1] = addConstant(layer, "/weights", v7Blob(layer, "weights", perChannel, true));
            TensorPtr bias = v7Blob(layer, "biases", perChannel, false);
            int last = scale;
            if (bias) {
                last = addNode(layer, "Eltwise", 2);
                nodes[last].node.attributes = {{"operation", "sum"}};
                nodes[last].node.inputs[0] = scale;
                nodes[last].node.inputs[1] = addConstant(layer, "/biases", bias);
            } else {
                nodes[scale].node.name = layer.name;
            }
            bindOutput(layer, last);
        } else if (t == "ReLU" || t == "Concat" || t == "FakeQuantize" || t == "Power" || t == "Clamp") {
            plain(t);
        } else if (t == "elu" || t == "Elu") {
            plain("Elu");
        } else if (t == "Eltwise") {
            int n = plain("Eltwise");
            std::string op = attribute(nodes[n].node, "operation", "sum");
            if (op == "mul") op = "prod";
            if (op != "sum" && op != "prod" && op != "max" && op != "sub")
                fail(layer, "unsupported operation \"" + op + "\"", NOT_IMPLEMENTED);
            nodes[n].node.attributes["operation"] = op;
        } else if (t == "Pooling") {
            int n = plain("Pooling");
            Node& node = nodes[n].node;
            std::string method = attribute(node, "pool-method", "max");
            if (method == "average") method = "avg";
            node.attributes["method"] = method;
            if (!hasAttribute(node, "rounding_type")) node.attributes["rounding_type"] = "ceil";
        } else if (t == "Reshape" || t == "Flatten") {
            // Shapes are static in this version: the output port says what the result is.
            if (layer.inputs.empty()) fail(layer, "has no input port");
            if (!layer.outputs[0].hasDims) fail(layer, "output port has no dimensions");
            int n = addNode(layer, "Reshape", 2);
            bindInput(layer, 0, n, 0);
            auto target = std::make_shared<Tensor>();
            target->shape = {static_cast<int64_t>(layer.outputs[0].dims.size())};
            target->isInteger = true;
            target->integers = layer.outputs[0].dims;
            target->values.assign(target->integers.begin(), target->integers.end());
            nodes[n].node.inputs[1] = addConstant(layer, "/shape", target);
            // A second input port, when present, only repeats the target shape.
            for (size_t i = 1; i < layer.inputs.size(); ++i) inputSlots[{layer.id, layer.inputs[i].id}] = {-1, 0};
            bindOutput(layer, n);
        } else {
            fail(layer, "unsupported layer type", NOT_IMPLEMENTED);
        }
        return;
    }

    static const std::map<std::string, std::string> binary = {
        {"Add", "sum"}, {"Multiply", "prod"}, {"Subtract", "sub"}, {"Maximum", "max"}};
    if (t == "Parameter") {
        inputsExactly(0);
        int n = plain("Parameter");
        auto shape = layer.attributes.find("shape");
        nodes[n].node.declaredOut =
            shape != layer.attributes.end() ? shapeAttribute(layer, shape->second) : layer.outputs[0].dims;
    } else if (t == "Const") {
        inputsExactly(0);
        auto attr = [&](const char* key) -> std::string {
            auto it = layer.attributes.find(key);
            if (it == layer.attributes.end()) fail(layer, std::string("missing attribute ") + key);
            return it->second;
        };
        int64_t offset = 0, size = 0;
        try {
            offset = parseInt(attr("offset"), "offset");
            size = parseInt(attr("size"), "size");
        } catch (const EngineError&) {
            fail(layer, "offset and size must be integers");
        }
        Shape shape = shapeAttribute(layer, attr("shape"));
        int n =
            addConstant(layer, "", decodeBlob(layer, weights, weightsSize, offset, size, attr("element_type"), shape));
        bindOutput(layer, n);
    } else if (binary.count(t)) {
        inputsExactly(2);
        int n = plain("Eltwise");
        nodes[n].node.attributes["operation"] = binary.at(t);
    } else if (t == "MaxPool" || t == "AvgPool") {
        inputsExactly(1);
        int n = plain("Pooling");
        nodes[n].node.attributes["method"] = t == "MaxPool" ? "max" : "avg";
    } else if (t == "Convolution" || t == "GroupConvolution" || t == "Reshape") {
        inputsExactly(2);
        plain(t);
    } else if (t == "FakeQuantize") {
        inputsExactly(5);
        plain(t);
    } else if (t == "Convert" || t == "ReLU" || t == "Elu" || t == "Clamp" || t == "Result") {
        inputsExactly(1);
        plain(t);
    } else if (t == "Concat") {
        if (layer.inputs.empty()) fail(layer, "has no input port");
        plain(t);
    } else {
        fail(layer, "unsupported layer type", NOT_IMPLEMENTED);
    }
}

void Builder::connect(int64_t fromLayer, int64_t fromPort, int64_t toLayer, int64_t toPort, ptrdiff_t xmlOffset) {
    std::string edge = "edge " + std::to_string(fromLayer) + ":" + std::to_string(fromPort) + " -> " +
                       std::to_string(toLayer) + ":" + std::to_string(toPort) + " at byte " + std::to_string(xmlOffset);
    auto from = layerById.find(fromLayer);
    auto to = layerById.find(toLayer);
    if (from == layerById.end() || to == layerById.end()) throw EngineError(NETWORK_NOT_READ, edge + ": no such layer");
    const RawLayer& source = layers[from->second];
    const RawLayer& target = layers[to->second];
    auto out = outputNodes.find({fromLayer, fromPort});
    if (out == outputNodes.end()) {
        bool exists = std::any_of(source.outputs.begin(), source.outputs.end(),
                                  [&](const RawPort& p) { return p.id == fromPort; });
        fail(source, edge + ": " + (exists ? "only the first output port can be used" : "no such output port"),
             exists ? NOT_IMPLEMENTED : NETWORK_NOT_READ);
    }
    auto in = inputSlots.find({toLayer, toPort});
    if (in == inputSlots.end()) fail(target, edge + ": no such input port");
    if (!consumedOutputs.insert({toLayer, toPort}).second) fail(target, edge + ": input port is connected twice");
    layersWithConsumers.insert(fromLayer);
    if (in->second.first < 0) return;  // an input the reader does not need
    Pending& p = nodes[in->second.first];
    p.node.inputs[in->second.second] = out->second;
    p.filled[in->second.second] = true;
}

Graph Builder::finish() {
    // Every input slot must be fed exactly once.
    for (const auto& slot : inputSlots) {
        if (slot.second.first < 0) continue;
        if (!consumedOutputs.count(slot.first)) {
            const RawLayer& layer = layers[layerById[slot.first.first]];
            fail(layer, "input port " + std::to_string(slot.first.second) + " is not connected");
        }
    }
    // Order the nodes so that producers come first; a cycle leaves some unordered.
    size_t count = nodes.size();
    std::vector<std::vector<int>> consumers(count);
    std::vector<size_t> missing(count, 0);
    for (size_t i = 0; i < count; ++i)
        for (int input : nodes[i].node.inputs) {
            if (input < 0) throw EngineError(NETWORK_NOT_READ, describe(nodes[i].node) + ": an input is missing");
            consumers[input].push_back(static_cast<int>(i));
            ++missing[i];
        }
    std::vector<int> order;
    for (size_t i = 0; i < count; ++i)
        if (!missing[i]) order.push_back(static_cast<int>(i));
    for (size_t k = 0; k < order.size(); ++k)
        for (int c : consumers[order[k]])
            if (--missing[c] == 0) order.push_back(c);
    if (order.size() != count) {
        for (size_t i = 0; i < count; ++i)
            if (missing[i]) throw EngineError(NETWORK_NOT_READ, describe(nodes[i].node) + ": is part of a cycle");
    }
    std::vector<int> newIndex(count);
    for (size_t k = 0; k < count; ++k) newIndex[order[k]] = static_cast<int>(k);

    Graph graph;
    graph.version = version;
    for (int old : order) {
        Node node = std::move(nodes[old].node);
        for (int& input : node.inputs) input = newIndex[input];
        graph.nodes.push_back(std::move(node));
    }
    std::set<std::string> outputNames;
    auto addOutput = [&](int producer) {
        const Node& node = graph.nodes[producer];
        if (outputNames.insert(node.name).second) graph.outputs.push_back({node.name, producer});
    };
    std::set<std::string> parameterNames;
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        const Node& node = graph.nodes[i];
        if (node.type == "Parameter") {
            if (!parameterNames.insert(node.name).second)
                throw EngineError(NETWORK_NOT_READ, describe(node) + ": duplicate input name");
            graph.parameters.push_back(static_cast<int>(i));
        }
        if (node.type == "Result") addOutput(node.inputs[0]);
    }
    if (version == 7) {
        for (const RawLayer& layer : layers) {
            if (layer.type == "Const" || layersWithConsumers.count(layer.id) || layer.outputs.empty()) continue;
            addOutput(newIndex[outputNodes.at({layer.id, layer.outputs[0].id})]);
        }
    }
    if (graph.parameters.empty()) throw EngineError(NETWORK_NOT_READ, "the network has no input");
    if (graph.outputs.empty()) throw EngineError(NETWORK_NOT_READ, "the network has no output");
    return graph;
}

// Folds constant subgraphs, checks what every layer declares against what it computes.
void checkAndFold(Graph& graph) {
    for (Node& node : graph.nodes) {
        const OpKind* op = findOp(node.type);
        if (!op) throw EngineError(NOT_IMPLEMENTED, describe(node) + ": unsupported operation");
        size_t least = op->minInputs, most = op->maxInputs;
        if (node.inputs.size() < least || node.inputs.size() > most)
            throw EngineError(PARAMETER_MISMATCH, describe(node) + ": has " + std::to_string(node.inputs.size()) +
                                                      " inputs, takes " + std::to_string(least) + " to " +
                                                      std::to_string(most));
        if (node.value || node.type == "Parameter" || node.type == "Result") continue;
        std::vector<TensorPtr> values;
        for (int input : node.inputs) values.push_back(graph.nodes[input].value);
        if (std::all_of(values.begin(), values.end(), [](const TensorPtr& v) { return v != nullptr; }))
            node.value = foldConstant(node, values);
    }
    for (const auto& output : graph.outputs)
        if (graph.nodes[output.second].value)
            throw EngineError(NOT_IMPLEMENTED, describe(graph.nodes[output.second]) + ": an output is a constant");
    std::vector<Shape> shapes = inferShapes(graph, {});
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        const Node& node = graph.nodes[i];
        if (node.hasDeclaredOut && node.declaredOut != shapes[i])
            throw EngineError(PARAMETER_MISMATCH, describe(node) + ": declares output " + shapeText(node.declaredOut) +
                                                      " but computes " + shapeText(shapes[i]));
        for (size_t k = 0; k < node.inputs.size(); ++k) {
            const Shape& declared = node.declaredIn[k];
            const Shape& actual = shapes[node.inputs[k]];
            // Scalars may be written without dimensions.
            if (!declared.empty() && declared != actual)
                throw EngineError(PARAMETER_MISMATCH, describe(node) + ": input " + std::to_string(k) + " declares " +
                                                          shapeText(declared) + " but receives " + shapeText(actual));
        }
    }
}

}  // namespace

Graph readIrGraph(const char* xml, size_t xmlSize, const uint8_t* weights, size_t weightsSize) {
    if (!xml || xmlSize == 0) throw EngineError(NETWORK_NOT_READ, "the network description is empty");
    if (!weights && weightsSize) throw EngineError(NETWORK_NOT_READ, "the weights are missing");
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(xml, xmlSize);
    if (!parsed)
        throw EngineError(NETWORK_NOT_READ, std::string("malformed XML: ") + parsed.description() + " at byte " +
                                                std::to_string(parsed.offset));
    pugi::xml_node net = doc.child("net");
    if (!net) throw EngineError(NETWORK_NOT_READ, "not a network description: no <net> element");
    std::string versionText = net.attribute("version").value();
    int version = versionText == "7" ? 7 : versionText == "10" ? 10 : versionText == "11" ? 11 : 0;
    if (!version) throw EngineError(NOT_IMPLEMENTED, "unsupported network version \"" + versionText + "\"");

    Builder builder(weights, weightsSize, version, net.attribute("precision").value());
    for (pugi::xml_node layer : net.child("layers").children("layer")) builder.addLayer(readLayer(layer));
    for (pugi::xml_node edge : net.child("edges").children("edge")) {
        auto number = [&](const char* key) -> int64_t {
            pugi::xml_attribute attr = edge.attribute(key);
            try {
                if (attr) return parseInt(attr.value(), key);
            } catch (const EngineError&) {}
            throw EngineError(NETWORK_NOT_READ, std::string("edge at byte ") + std::to_string(edge.offset_debug()) +
                                                    ": bad or missing " + key);
        };
        builder.connect(number("from-layer"), number("from-port"), number("to-layer"), number("to-port"),
                        edge.offset_debug());
    }
    Graph graph = builder.finish();
    checkAndFold(graph);
    return graph;
}

}  // namespace engine

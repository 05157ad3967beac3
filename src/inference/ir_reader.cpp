/*
 * Turns a network description and its weights into a checked graph. readIrGraph parses the
 * description, then hands each layer to Builder, which creates pending nodes and records which
 * node and slot stand behind each port. The edges then fill those slots, finish() sorts the nodes
 * and picks the inputs and outputs, and checkAndFold works out shapes and evaluates constants. The
 * order matters: edges look up layers that must already be added, and finish() moves the nodes out
 * of the builder, so it can run once.
 */
#include "inference/ir_reader.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <opencv2/core.hpp>

#include "inference/graph_shapes.hpp"
#include "inference/ir_builder.hpp"
#include "inference/op_table.hpp"

namespace engine {

namespace reader {

void fail(const IrLayer& layer, const std::string& what, IEStatusCode status) {
    throw EngineError(status, where(layer) + ": " + what);
}

// Version 7 names its precisions differently.
std::string elementTypeOf(const std::string& precision) {
    static const std::map<std::string, std::string> names = {{"FP32", "f32"}, {"FP16", "f16"}, {"I8", "i8"},
                                                             {"U8", "u8"},    {"I32", "i32"},  {"I64", "i64"}};
    auto it = names.find(precision);
    // An unknown name gives an empty string, which v7Blob reports as an unsupported precision.
    return it == names.end() ? std::string() : it->second;
}

// Copies the bytes instead of casting the pointer, because an offset in the weights need not be
// aligned for T. The bytes are taken in the host's order.
template <typename T>
T load(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Checks the type, the element count, the range and the exact byte size before it reads anything.
// The tensor receives its own copy of the data, so it does not point into the weights afterwards.
TensorPtr decodeBlob(const IrLayer& layer, const uint8_t* weights, size_t weightsSize, int64_t offset, int64_t size,
                     const std::string& elementType, const Shape& shape) {
    // Keep this set in step with the branches below: the last branch reads whatever is left as
    // i64, so a type added here alone would be decoded with the wrong width.
    static const std::set<std::string> decoded = {"f32", "f16", "i8", "u8", "i32", "i64"};
    size_t each = elementSize(elementType);
    if (!decoded.count(elementType)) fail(layer, "unsupported element type \"" + elementType + "\"", NOT_IMPLEMENTED);
    int64_t count = 0;
    try {
        count = elementCount(shape);
    } catch (const EngineError& e) {
        // elementCount knows the shape but not the layer, so its error is thrown again with the
        // layer's name and the same status.
        fail(layer, e.what(), e.status());
    }
    // The size is compared with what remains after the offset, since offset + size could wrap
    // around. With 100 bytes of weights, offset 96 and size 8, 8 is more than the remaining 4 and
    // the layer is refused.
    if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) > weightsSize ||
        static_cast<uint64_t>(size) > weightsSize - static_cast<uint64_t>(offset))
        fail(layer,
             "offset " + std::to_string(offset) + " size " + std::to_string(size) + " is outside the weights (" +
                 std::to_string(weightsSize) + " bytes)",
             OUT_OF_BOUNDS);
    // The size must match exactly, not merely suffice: [64,3,3,3] of f16 is 1728 elements of 2
    // bytes, so 3456 bytes. The product cannot overflow because elementCount has already limited
    // count.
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
    // Floats hold integers exactly only up to 2^24, so 16777217 would become 16777216; the second
    // list keeps the exact value.
    if (integer) tensor->integers.resize(static_cast<size_t>(count));
    size_t n = static_cast<size_t>(count);
    // Generic over the reader, so v has the stored type and integers reach the integer list
    // without passing through float. The test on integer also keeps float data from being cast to
    // int64_t, which is undefined for NaN or huge values.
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

// Puts the text into a temporary node so that integerListAttribute can parse it and its errors
// still name the layer. Blank text gives an empty shape, that is, a scalar.
Shape shapeAttribute(const IrLayer& layer, const std::string& text) {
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

// Creates a node whose input slots are all unfed, marked by -1 until connect() stores a producer
// there. The returned index is the builder's own numbering, which finish() later replaces. A
// suffix tells apart the names of several nodes made from one layer.
int Builder::addNode(const IrLayer& layer, OpId op, size_t slots, const std::string& suffix) {
    Pending p;
    p.node.name = layer.name + suffix;
    p.node.op = op;
    p.node.sourceType = layer.type;
    p.node.attributes = layer.attributes;
    p.node.inputs.assign(slots, -1);
    p.node.declaredIn.assign(slots, Shape());
    p.filled.assign(slots, false);
    nodes.push_back(std::move(p));
    return static_cast<int>(nodes.size() - 1);
}

int Builder::addConstant(const IrLayer& layer, const std::string& suffix, TensorPtr value) {
    int index = addNode(layer, OpId::Const, 0, suffix);
    // addNode copied the layer's attributes, which describe the layer's operation and not this
    // constant.
    nodes[index].node.attributes.clear();
    nodes[index].node.value = std::move(value);
    return index;
}

// Records where an edge to this port must arrive. portIndex is the position in the layer's list,
// while the key uses the id written in the description. If two ports share an id, the later
// binding replaces the earlier one, whose slot then stays at -1 and makes finish() throw.
void Builder::bindInput(const IrLayer& layer, size_t portIndex, int node, size_t slot) {
    const IrPort& port = layer.inputs[portIndex];
    inputSlots[{layer.id, port.id}] = {node, slot};
    if (port.hasDims) nodes[node].node.declaredIn[slot] = port.dims;
}

void Builder::bindOutput(const IrLayer& layer, int node) {
    // Only the first output port carries data on; the others (such as pooling
    // indices) must stay unconnected.
    if (!layer.outputs.empty()) {
        outputNodes[{layer.id, layer.outputs[0].id}] = node;
        copyDeclaredOut(layer, node);
    }
}

// In version 7 an output port with an empty dimension list counts as declaring nothing, whereas in
// later versions it declares a scalar. checkAndFold compares the declared shape with the computed
// one only when hasDeclaredOut is set.
void Builder::copyDeclaredOut(const IrLayer& layer, int node) {
    if (!layer.outputs.empty() && layer.outputs[0].hasDims && !(version == 7 && layer.outputs[0].dims.empty())) {
        nodes[node].node.hasDeclaredOut = true;
        nodes[node].node.declaredOut = layer.outputs[0].dims;
    }
}

// An absent optional blob gives a null pointer, which the caller has to handle. The caller also
// supplies the shape, and decodeBlob insists that the blob's size fits it exactly.
TensorPtr Builder::v7Blob(const IrLayer& layer, const std::string& blobName, const Shape& shape, bool required) {
    auto it = layer.blobs.find(blobName);
    if (it == layer.blobs.end()) {
        if (required) fail(layer, "missing <" + blobName + "> blob");
        return nullptr;
    }
    std::string precision = it->second.precision;
    // The most specific precision wins: the blob's own, then the layer's, the first output port's,
    // the network's, and FP32 last.
    if (precision.empty()) precision = layer.precision;
    if (precision.empty() && !layer.outputs.empty()) precision = layer.outputs[0].precision;
    if (precision.empty()) precision = netPrecision;
    if (precision.empty()) precision = "FP32";
    std::string type = elementTypeOf(precision);
    if (type.empty()) fail(layer, "unsupported precision \"" + precision + "\"", NOT_IMPLEMENTED);
    return decodeBlob(layer, weights, weightsSize, it->second.offset, it->second.size, type, shape);
}

void Builder::addLayer(const IrLayer& raw) {
    // Must come before the map is written, or the second layer would take over the first one's id
    // and edges would reach the wrong layer.
    if (layerById.count(raw.id)) fail(raw, "duplicate layer id " + std::to_string(raw.id));
    layerById[raw.id] = layers.size();
    // The builder keeps its own copy, since connect() and finish() look layers up again by this
    // index for their messages and for the version 7 outputs.
    layers.push_back(raw);
    const IrLayer& layer = layers.back();
    if (layer.type != "Result" && layer.outputs.empty()) fail(layer, "has no output port");
    if (version == 7)
        addV7Layer(layer);
    else
        addV10Layer(layer);
}

// The accepted range comes from the op table. Failing here names the layer and its place in the
// description; checkAndFold later tests the finished nodes against the same limits, but those no
// longer carry the byte offset.
void Builder::checkInputs(const IrLayer& layer, OpId kind) const {
    const OpKind* op = &opKind(kind);
    const size_t n = layer.inputs.size();
    if (n >= op->minInputs && n <= op->maxInputs) return;
    const std::string expected = op->minInputs == op->maxInputs
                                     ? std::to_string(op->minInputs)
                                     : std::to_string(op->minInputs) + " to " + std::to_string(op->maxInputs);
    fail(layer, "expects " + expected + " input ports, has " + std::to_string(n));
}

void Builder::requireOnePort(const IrLayer& layer) const {
    if (layer.inputs.size() != 1) fail(layer, "expects 1 input port, has " + std::to_string(layer.inputs.size()));
}

// The simple case of one layer becoming one node: input port i feeds slot i, and the first output
// port carries the result.
int Builder::plain(const IrLayer& layer, OpId op) {
    checkInputs(layer, op);
    int n = addNode(layer, op, layer.inputs.size());
    for (size_t i = 0; i < layer.inputs.size(); ++i) bindInput(layer, i, n, i);
    bindOutput(layer, n);
    return n;
}

// Stores the source's node index in the slot bound to the target port. An output may feed many
// inputs, but an input takes a single edge. Both layers must have been added already.
void Builder::connect(int64_t fromLayer, int64_t fromPort, int64_t toLayer, int64_t toPort, ptrdiff_t xmlOffset) {
    std::string edge = "edge " + std::to_string(fromLayer) + ":" + std::to_string(fromPort) + " -> " +
                       std::to_string(toLayer) + ":" + std::to_string(toPort) + " at byte " + std::to_string(xmlOffset);
    auto from = layerById.find(fromLayer);
    auto to = layerById.find(toLayer);
    if (from == layerById.end() || to == layerById.end()) throw EngineError(NETWORK_NOT_READ, edge + ": no such layer");
    const IrLayer& source = layers[from->second];
    const IrLayer& target = layers[to->second];
    auto out = outputNodes.find({fromLayer, fromPort});
    if (out == outputNodes.end()) {
        // Separates a port that exists but was not bound, which is reported as unsupported, from
        // one the description never lists, which is an error in the network.
        bool exists = std::any_of(source.outputs.begin(), source.outputs.end(),
                                  [&](const IrPort& p) { return p.id == fromPort; });
        fail(source, edge + ": " + (exists ? "only the first output port can be used" : "no such output port"),
             exists ? NOT_IMPLEMENTED : NETWORK_NOT_READ);
    }
    auto in = inputSlots.find({toLayer, toPort});
    if (in == inputSlots.end()) fail(target, edge + ": no such input port");
    // Despite its name, this set holds the input ports that have an edge; finish() uses it to find
    // the unconnected ones.
    if (!consumedOutputs.insert({toLayer, toPort}).second) fail(target, edge + ": input port is connected twice");
    // Noted before the return below, so that a layer feeding only an ignored input still counts as
    // used and does not become a version 7 output.
    layersWithConsumers.insert(fromLayer);
    if (in->second.first < 0) return;  // an input the reader does not need
    Pending& p = nodes[in->second.first];
    p.node.inputs[in->second.second] = out->second;
    p.filled[in->second.second] = true;
}

Graph Builder::finish() {
    // Every input slot must be fed exactly once.
    for (const auto& slot : inputSlots) {
        // Inputs bound to no node are ones the reader ignores, so they may stay unconnected.
        if (slot.second.first < 0) continue;
        if (!consumedOutputs.count(slot.first)) {
            const IrLayer& layer = layers[layerById[slot.first.first]];
            fail(layer, "input port " + std::to_string(slot.first.second) + " is not connected");
        }
    }
    // Order the nodes so that producers come first; a cycle leaves some unordered.
    size_t count = nodes.size();
    std::vector<std::vector<int>> consumers(count);
    // Counts the inputs still waiting for a producer. A node that takes the same producer twice
    // counts 2 and is also listed twice among its consumers, so both are cleared together.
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
    // The list grows while it is walked, so the loop goes by index; iterators would be invalidated
    // by push_back.
    for (size_t k = 0; k < order.size(); ++k)
        for (int c : consumers[order[k]])
            if (--missing[c] == 0) order.push_back(c);
    if (order.size() != count) {
        for (size_t i = 0; i < count; ++i)
            if (missing[i]) throw EngineError(NETWORK_NOT_READ, describe(nodes[i].node) + ": is part of a cycle");
    }
    // Maps the builder's indices to positions in the sorted graph: order {2,0,1} gives newIndex
    // {1,2,0}, so an input that named node 2 now names node 0.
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
    // An output is named after the node that produces it, not after the Result layer, and two
    // Results fed by the same node list it once.
    auto addOutput = [&](int producer) {
        const Node& node = graph.nodes[producer];
        if (outputNames.insert(node.name).second) graph.outputs.push_back({node.name, producer});
    };
    std::set<std::string> parameterNames;
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        const Node& node = graph.nodes[i];
        if (node.op == OpId::Parameter) {
            if (!parameterNames.insert(node.name).second)
                throw EngineError(NETWORK_NOT_READ, describe(node) + ": duplicate input name");
            graph.parameters.push_back(static_cast<int>(i));
        }
        if (node.op == OpId::Result) addOutput(node.inputs[0]);
    }
    // In version 7 a layer whose output nobody uses is also a network output. outputNodes still
    // holds the builder's indices, hence the step through newIndex. These outputs follow the order
    // of the layers in the description, not the sorted order.
    if (version == 7) {
        for (const IrLayer& layer : layers) {
            if (layer.type == "Const" || layersWithConsumers.count(layer.id) || layer.outputs.empty()) continue;
            addOutput(newIndex[outputNodes.at({layer.id, layer.outputs[0].id})]);
        }
    }
    if (graph.parameters.empty()) throw EngineError(NETWORK_NOT_READ, "the network has no input");
    if (graph.outputs.empty()) throw EngineError(NETWORK_NOT_READ, "the network has no output");
    return graph;
}

}  // namespace reader

namespace {

using reader::Builder;

// In one pass over the nodes: checks each against its op's entry (inputs,
// attributes, shape rule, also inside constant subgraphs) and folds the
// constant ones; then checks what every layer declares against what it computes.
void checkAndFold(Graph& graph) {
    // Filled in node order; as producers come first, the shapes of a node's inputs are known by
    // the time its own is computed.
    std::vector<Shape> shapes(graph.nodes.size());
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        Node& node = graph.nodes[i];
        const OpKind* op = &opKind(node.op);
        size_t least = op->minInputs, most = op->maxInputs;
        if (node.inputs.size() < least || node.inputs.size() > most)
            throw EngineError(PARAMETER_MISMATCH, describe(node) + ": has " + std::to_string(node.inputs.size()) +
                                                      " inputs, takes " + std::to_string(least) + " to " +
                                                      std::to_string(most));
        if (op->check) op->check(node);
        shapes[i] = nodeShape(graph, i, shapes, {});
        // A Parameter has to be skipped explicitly: it has no inputs, and all_of over an empty
        // list is true, so it would be folded as a constant.
        if (node.value || node.op == OpId::Parameter || node.op == OpId::Result) continue;
        std::vector<TensorPtr> values;
        for (int input : node.inputs) values.push_back(graph.nodes[input].value);
        // A folded node counts as constant for the nodes after it, so a whole chain such as Const,
        // Convert, Reshape collapses in this single pass.
        if (std::all_of(values.begin(), values.end(), [](const TensorPtr& v) { return v != nullptr; }))
            node.value = foldConstant(node, values);
    }
    // This has to wait until folding is done, because an output computed by ordinary operations
    // may turn out to be constant only then.
    for (const auto& output : graph.outputs)
        if (graph.nodes[output.second].value)
            throw EngineError(NOT_IMPLEMENTED, describe(graph.nodes[output.second]) + ": an output is a constant");
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        const Node& node = graph.nodes[i];
        // Shapes must be equal dimension by dimension: a declared [1,64] does not match a computed
        // [64], although both hold 64 elements.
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
    // A null pointer with size 0 is accepted, for networks without weights; a constant that does
    // refer to bytes then fails the range check in decodeBlob.
    if (!weights && weightsSize) throw EngineError(NETWORK_NOT_READ, "the weights are missing");
    IrDescription description = readIrDescription(xml, xmlSize);
    Builder builder(weights, weightsSize, description.version, description.precision);
    // All layers go in before the first edge, since an edge may name a layer that is written later
    // in the description.
    for (const IrLayer& layer : description.layers) builder.addLayer(layer);
    for (const IrEdge& edge : description.edges)
        builder.connect(edge.fromLayer, edge.fromPort, edge.toLayer, edge.toPort, edge.xmlOffset);
    Graph graph = builder.finish();
    checkAndFold(graph);
    return graph;
}

}  // namespace engine

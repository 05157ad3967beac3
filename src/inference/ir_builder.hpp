#pragma once

// The reader's inside: the builder that turns described layers into graph
// nodes, shared by the version 7 and version 10/11 translations.

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "inference/ir_description.hpp"
#include "inference/ir_graph.hpp"
#include "inference/op_table.hpp"

namespace engine::reader {

[[noreturn]] void fail(const IrLayer& layer, const std::string& what, IEStatusCode status = NETWORK_NOT_READ);
int64_t parseInt(const std::string& text, const std::string& what);
// Version 7 precision names ("FP32") as element types ("f32"); "" when unknown.
std::string elementTypeOf(const std::string& precision);
// Reads `shape` elements of `elementType` at offset, checking every bound.
TensorPtr decodeBlob(const IrLayer& layer, const uint8_t* weights, size_t weightsSize, int64_t offset, int64_t size,
                     const std::string& elementType, const Shape& shape);
Shape shapeAttribute(const IrLayer& layer, const std::string& text);

// Node under construction: which layer port feeds which input slot.
struct Pending {
    Node node;
    std::vector<bool> filled;
};

class Builder {
public:
    Builder(const uint8_t* weights, size_t weightsSize, int version, const std::string& netPrecision)
        : weights(weights), weightsSize(weightsSize), version(version), netPrecision(netPrecision) {}

    // Checks the id and output ports, then translates the layer by its format version.
    void addLayer(const IrLayer& layer);
    void connect(int64_t fromLayer, int64_t fromPort, int64_t toLayer, int64_t toPort, ptrdiff_t xmlOffset);
    Graph finish();

private:
    void addV7Layer(const IrLayer& layer);  // ir_reader_v7.cpp
    void addV7Convolution(const IrLayer& layer);
    void addV7ScaleShift(const IrLayer& layer);
    void addV7Reshape(const IrLayer& layer);
    void addV10Layer(const IrLayer& layer);  // ir_reader_v10.cpp, also version 11
    // Refuses a layer whose number of input ports the op kind does not take.
    void checkInputs(const IrLayer& layer, OpId kind) const;
    // Version 7 layers that carry their other operands as blobs take one port.
    void requireOnePort(const IrLayer& layer) const;
    // A node of the op kind fed by the layer's ports in order.
    int plain(const IrLayer& layer, OpId op);
    int addNode(const IrLayer& layer, OpId op, size_t slots, const std::string& suffix = "");
    int addConstant(const IrLayer& layer, const std::string& suffix, TensorPtr value);
    TensorPtr v7Blob(const IrLayer& layer, const std::string& blobName, const Shape& shape, bool required);
    void bindInput(const IrLayer& layer, size_t portIndex, int node, size_t slot);
    void bindOutput(const IrLayer& layer, int node);
    void copyDeclaredOut(const IrLayer& layer, int node);

    const uint8_t* weights;
    size_t weightsSize;
    int version;
    std::string netPrecision;
    std::vector<Pending> nodes;
    std::vector<IrLayer> layers;
    std::map<int64_t, size_t> layerById;
    std::map<std::pair<int64_t, int64_t>, std::pair<int, size_t>> inputSlots;  // (layer, port) -> (node, slot)
    std::map<std::pair<int64_t, int64_t>, int> outputNodes;                    // (layer, port) -> node
    std::set<std::pair<int64_t, int64_t>> consumedOutputs;
    std::set<int64_t> layersWithConsumers;
};

}  // namespace engine::reader

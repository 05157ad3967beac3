// Version 7 layers: static shapes on every port, weights as <blobs>, and
// layer types of their own (ScaleShift, Eltwise, Pooling with pool-method).

#include "inference/ir_builder.hpp"

namespace engine::reader {

// Weights and biases come as the layer's blobs: a Convolution node with its
// constants as inputs 1 and 2 (no input 2 without biases).
void Builder::addV7Convolution(const IrLayer& layer) {
    requireOnePort(layer);
    const Shape& in = layer.inputs[0].dims;
    Node probe;
    probe.name = layer.name;
    probe.sourceType = layer.type;
    probe.attributes = layer.attributes;
    int64_t group = integerAttribute(probe, "group", 1);
    int64_t outputs = integerAttribute(probe, "output", 0);
    std::vector<int64_t> kernel = integerListAttribute(probe, "kernel", {});
    if (in.size() != 4 || kernel.size() != 2 || group < 1 || outputs < 1 || in[1] % group != 0)
        fail(layer, "needs a 4-D input port, a 2-D kernel, output and a group that divides the channels",
             PARAMETER_MISMATCH);
    int n = addNode(layer, OpId::Convolution, 3);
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
}

// A per-channel scale and optional shift: a multiplication by a constant,
// then an addition of one; the last node carries the layer's name.
void Builder::addV7ScaleShift(const IrLayer& layer) {
    requireOnePort(layer);
    const Shape& in = layer.inputs[0].dims;
    if (in.size() < 2) fail(layer, "needs an input port with channels", PARAMETER_MISMATCH);
    Shape perChannel(in.size(), 1);
    perChannel[1] = in[1];
    int scale = addNode(layer, OpId::Eltwise, 2, "/scale");
    nodes[scale].node.attributes = {{"operation", "prod"}};
    bindInput(layer, 0, scale, 0);
    nodes[scale].node.inputs[1] = addConstant(layer, "/weights", v7Blob(layer, "weights", perChannel, true));
    TensorPtr bias = v7Blob(layer, "biases", perChannel, false);
    int last = scale;
    if (bias) {
        last = addNode(layer, OpId::Eltwise, 2);
        nodes[last].node.attributes = {{"operation", "sum"}};
        nodes[last].node.inputs[0] = scale;
        nodes[last].node.inputs[1] = addConstant(layer, "/biases", bias);
    } else {
        nodes[scale].node.name = layer.name;
    }
    bindOutput(layer, last);
}

// Shapes are static in this version: the output port says what the result is.
void Builder::addV7Reshape(const IrLayer& layer) {
    if (layer.inputs.empty()) fail(layer, "has no input port");
    if (!layer.outputs[0].hasDims) fail(layer, "output port has no dimensions");
    int n = addNode(layer, OpId::Reshape, 2);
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
}

namespace {

// The op kind a version 7 layer type is as one node, from the kinds' entries; null when none.
const OpKind* v7Kind(const std::string& type) {
    static const std::map<std::string, const OpKind*> kinds = [] {
        std::map<std::string, const OpKind*> m;
        for (const OpKind& op : opTable())
            for (const char* form : op.v7Forms) m[form] = &op;
        return m;
    }();
    auto it = kinds.find(type);
    return it == kinds.end() ? nullptr : it->second;
}

}  // namespace

void Builder::addV7Layer(const IrLayer& layer) {
    const std::string& t = layer.type;
    if (t == "Input") {
        int n = plain(layer, OpId::Parameter);
        nodes[n].node.declaredOut = layer.outputs[0].dims;
    } else if (t == "Const") {
        checkInputs(layer, OpId::Const);
        int n = addConstant(layer, "", v7Blob(layer, "custom", layer.outputs[0].dims, true));
        nodes[n].node.name = layer.name;
        bindOutput(layer, n);
    } else if (t == "Convolution") {
        addV7Convolution(layer);
    } else if (t == "ScaleShift") {
        addV7ScaleShift(layer);
    } else if (t == "Reshape" || t == "Flatten") {
        addV7Reshape(layer);
    } else if (const OpKind* op = v7Kind(t)) {
        int n = plain(layer, op->id);
        if (op->fromV7) {
            const std::string wrong = op->fromV7(nodes[n].node);
            if (!wrong.empty()) fail(layer, wrong, NOT_IMPLEMENTED);
        }
    } else {
        fail(layer, "unsupported layer type", NOT_IMPLEMENTED);
    }
}

}  // namespace engine::reader

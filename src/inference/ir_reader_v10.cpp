// Version 10 and 11 layers: operation-set types, constants as Const layers
// with offset and size, shapes partly given by Reshape targets.

#include "inference/ir_builder.hpp"

namespace engine::reader {

namespace {

// A layer type that is one op kind of the op table, possibly with one attribute fixed.
struct Translation {
    OpId kind;
    const char* attribute;
    const char* value;
};

const std::map<std::string, Translation> kTranslations = {
    {"Add", {OpId::Eltwise, "operation", "sum"}},
    {"Multiply", {OpId::Eltwise, "operation", "prod"}},
    {"Subtract", {OpId::Eltwise, "operation", "sub"}},
    {"Maximum", {OpId::Eltwise, "operation", "max"}},
    {"MaxPool", {OpId::Pooling, "method", "max"}},
    {"AvgPool", {OpId::Pooling, "method", "avg"}},
    {"Convolution", {OpId::Convolution, nullptr, nullptr}},
    {"GroupConvolution", {OpId::GroupConvolution, nullptr, nullptr}},
    {"Reshape", {OpId::Reshape, nullptr, nullptr}},
    {"FakeQuantize", {OpId::FakeQuantize, nullptr, nullptr}},
    {"Convert", {OpId::Convert, nullptr, nullptr}},
    {"ReLU", {OpId::ReLU, nullptr, nullptr}},
    {"Elu", {OpId::Elu, nullptr, nullptr}},
    {"Clamp", {OpId::Clamp, nullptr, nullptr}},
    {"Result", {OpId::Result, nullptr, nullptr}},
    {"Concat", {OpId::Concat, nullptr, nullptr}},
};

}  // namespace

void Builder::addV10Layer(const IrLayer& layer) {
    const std::string& t = layer.type;
    if (t == "Parameter") {
        int n = plain(layer, OpId::Parameter);
        auto shape = layer.attributes.find("shape");
        nodes[n].node.declaredOut =
            shape != layer.attributes.end() ? shapeAttribute(layer, shape->second) : layer.outputs[0].dims;
    } else if (t == "Const") {
        checkInputs(layer, OpId::Const);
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
    } else if (auto it = kTranslations.find(t); it != kTranslations.end()) {
        int n = plain(layer, it->second.kind);
        if (it->second.attribute) nodes[n].node.attributes[it->second.attribute] = it->second.value;
    } else {
        fail(layer, "unsupported layer type", NOT_IMPLEMENTED);
    }
}

}  // namespace engine::reader

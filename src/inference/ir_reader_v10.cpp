// Version 10 and 11 layers: operation-set types, constants as Const layers
// with offset and size, shapes partly given by Reshape targets.

#include "inference/ir_builder.hpp"

namespace engine::reader {

namespace {

// A layer type that is one op kind of the op table, possibly with one attribute fixed.
struct Translation {
    // The name in the op table, which also becomes the node's type.
    const char* kind;
    // Null when the layer type fixes no attribute; value is then null too and is not read.
    const char* attribute;
    const char* value;
};

// Parameter and Const are handled in code before this lookup; a type found in neither place is
// refused.
const std::map<std::string, Translation> kTranslations = {
    {"Add", {"Eltwise", "operation", "sum"}},
    {"Multiply", {"Eltwise", "operation", "prod"}},
    {"Subtract", {"Eltwise", "operation", "sub"}},
    {"Maximum", {"Eltwise", "operation", "max"}},
    {"MaxPool", {"Pooling", "method", "max"}},
    {"AvgPool", {"Pooling", "method", "avg"}},
    {"Convolution", {"Convolution", nullptr, nullptr}},
    {"GroupConvolution", {"GroupConvolution", nullptr, nullptr}},
    {"Reshape", {"Reshape", nullptr, nullptr}},
    {"FakeQuantize", {"FakeQuantize", nullptr, nullptr}},
    {"Convert", {"Convert", nullptr, nullptr}},
    {"ReLU", {"ReLU", nullptr, nullptr}},
    {"Elu", {"Elu", nullptr, nullptr}},
    {"Clamp", {"Clamp", nullptr, nullptr}},
    {"Result", {"Result", nullptr, nullptr}},
    {"Concat", {"Concat", nullptr, nullptr}},
};

}  // namespace

void Builder::addV10Layer(const IrLayer& layer) {
    const std::string& t = layer.type;
    if (t == "Parameter") {
        int n = plain(layer, "Parameter");
        auto shape = layer.attributes.find("shape");
        // The shape attribute wins and replaces the port dimensions that plain may have copied;
        // those serve only when the attribute is absent.
        nodes[n].node.declaredOut =
            shape != layer.attributes.end() ? shapeAttribute(layer, shape->second) : layer.outputs[0].dims;
    } else if (t == "Const") {
        checkInputs(layer, "Const");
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
            // Going through fail puts the layer's name and byte offset in the message.
            fail(layer, "offset and size must be integers");
        }
        // The blob is sized by this attribute: "2,3" with f32 needs a size of 24. Dimensions on
        // the output port are recorded by bindOutput and compared later.
        Shape shape = shapeAttribute(layer, attr("shape"));
        int n =
            addConstant(layer, "", decodeBlob(layer, weights, weightsSize, offset, size, attr("element_type"), shape));
        bindOutput(layer, n);
    } else if (auto it = kTranslations.find(t); it != kTranslations.end()) {
        int n = plain(layer, it->second.kind);
        // Set after plain has copied the layer's attributes, so the fixed value replaces one of
        // the same name. Multiply becomes Eltwise with operation "prod".
        if (it->second.attribute) nodes[n].node.attributes[it->second.attribute] = it->second.value;
    } else {
        fail(layer, "unsupported layer type", NOT_IMPLEMENTED);
    }
}

}  // namespace engine::reader

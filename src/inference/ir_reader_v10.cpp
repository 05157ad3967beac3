// Version 10 and 11 layers: operation-set types, constants as Const layers
// with offset and size, shapes partly given by Reshape targets.

#include "inference/ir_builder.hpp"

namespace engine::reader {

void Builder::addV10Layer(const IrLayer& layer) {
    const std::string& t = layer.type;
    static const std::map<std::string, std::string> binary = {
        {"Add", "sum"}, {"Multiply", "prod"}, {"Subtract", "sub"}, {"Maximum", "max"}};
    if (t == "Parameter") {
        inputsExactly(layer, 0);
        int n = plain(layer, "Parameter");
        auto shape = layer.attributes.find("shape");
        nodes[n].node.declaredOut =
            shape != layer.attributes.end() ? shapeAttribute(layer, shape->second) : layer.outputs[0].dims;
    } else if (t == "Const") {
        inputsExactly(layer, 0);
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
        inputsExactly(layer, 2);
        int n = plain(layer, "Eltwise");
        nodes[n].node.attributes["operation"] = binary.at(t);
    } else if (t == "MaxPool" || t == "AvgPool") {
        inputsExactly(layer, 1);
        int n = plain(layer, "Pooling");
        nodes[n].node.attributes["method"] = t == "MaxPool" ? "max" : "avg";
    } else if (t == "Convolution" || t == "GroupConvolution" || t == "Reshape") {
        inputsExactly(layer, 2);
        plain(layer, t);
    } else if (t == "FakeQuantize") {
        inputsExactly(layer, 5);
        plain(layer, t);
    } else if (t == "Convert" || t == "ReLU" || t == "Elu" || t == "Clamp" || t == "Result") {
        inputsExactly(layer, 1);
        plain(layer, t);
    } else if (t == "Concat") {
        if (layer.inputs.empty()) fail(layer, "has no input port");
        plain(layer, t);
    } else {
        fail(layer, "unsupported layer type", NOT_IMPLEMENTED);
    }
}

}  // namespace engine::reader

// Version 10 and 11 layers: operation-set types, constants as Const layers
// with offset and size, shapes partly given by Reshape targets.

#include "inference/ir_builder.hpp"

namespace engine::reader {

namespace {

// Each layer type of the operation sets that is one op kind, from the kinds' entries.
const std::map<std::string, std::pair<OpId, V10Form>>& translations() {
    static const std::map<std::string, std::pair<OpId, V10Form>> table = [] {
        // Built on the first call and then kept. Entries are assigned, so for a layer type listed
        // twice the later one in opTable() order counts.
        std::map<std::string, std::pair<OpId, V10Form>> m;
        for (const OpKind& op : opTable())
            for (const V10Form& form : op.v10Forms) m[form.layerType] = {op.id, form};
        return m;
    }();
    return table;
}

}  // namespace

// The type string picks the branch. Parameter and Const are handled here because they need a shape
// or bytes of the weights; every other type goes through the table, so a new one-to-one type is
// added as a form of its op kind.
void Builder::addV10Layer(const IrLayer& layer) {
    const std::string& t = layer.type;
    if (t == "Parameter") {
        int n = plain(layer, OpId::Parameter);
        auto shape = layer.attributes.find("shape");
        // The shape attribute goes before the output port's dimensions, which serve only when it
        // is absent.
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
            // Reported again through fail, so that the error belongs to this layer.
            fail(layer, "offset and size must be integers");
        }
        Shape shape = shapeAttribute(layer, attr("shape"));
        int n =
            addConstant(layer, "", decodeBlob(layer, weights, weightsSize, offset, size, attr("element_type"), shape));
        bindOutput(layer, n);
    } else if (auto it = translations().find(t); it != translations().end()) {
        int n = plain(layer, it->second.first);
        // Some forms fix one attribute that the type name implies. It is set after plain(), so it
        // replaces a value of the same name.
        if (it->second.second.attribute)
            nodes[n].node.attributes[it->second.second.attribute] = it->second.second.value;
    } else {
        fail(layer, "unsupported layer type", NOT_IMPLEMENTED);
    }
}

}  // namespace engine::reader

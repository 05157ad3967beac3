// The Pooling op kind: its entry of the op table; never folded.

#include <string>

#include "inference/graph_shapes.hpp"
#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

void checkPooling(const Node& node) {
    const std::string method = attribute(node, "method", "max");
    if (method != "max" && method != "avg") fail(node, "unknown pooling method \"" + method + "\"", NOT_IMPLEMENTED);
}

Shape poolingShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>&) {
    WindowGeometry g = poolingGeometry(node, in[0]);
    return {in[0][0], in[0][1], g.out[0], g.out[1]};
}

// Version 7 names the method pool-method (average for avg) and rounds up unless told.
std::string poolingFromV7(Node& node) {
    std::string method = attribute(node, "pool-method", "max");
    if (method == "average") method = "avg";
    node.attributes["method"] = method;
    if (!hasAttribute(node, "rounding_type")) node.attributes["rounding_type"] = "ceil";
    return "";
}

}  // namespace

const OpKind& pooling() {
    static const OpKind kind = {
        OpId::Pooling, "Pooling",    1,       1,
        checkPooling,  poolingShape, nullptr, {{"MaxPool", "method", "max"}, {"AvgPool", "method", "avg"}},
        {"Pooling"},   poolingFromV7};
    return kind;
}

}  // namespace engine::ops

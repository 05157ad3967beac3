// The Reshape op kind: its entry of the op table (version 7 Reshape and Flatten layers, whose target is an attribute,
// are read by the version 7 reader).

#include "inference/graph_shapes.hpp"
#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

Shape reshapeShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values) {
    if (!values.at(1)) fail(node, "the target shape must be a constant", NOT_IMPLEMENTED);
    return reshapeTarget(node, in[0], *values[1]);
}

TensorPtr foldReshape(const Node& node, const std::vector<TensorPtr>& in) {
    auto out = std::make_shared<Tensor>(*in[0]);
    out->shape = reshapeTarget(node, in[0]->shape, *in[1]);
    return out;
}

}  // namespace

const OpKind& reshape() {
    static const OpKind kind = {OpId::Reshape, "Reshape",     2,  2,      nullptr, reshapeShape,
                                foldReshape,   {{"Reshape"}}, {}, nullptr};
    return kind;
}

}  // namespace engine::ops

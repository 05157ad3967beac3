// The Convolution and GroupConvolution op kind: its entry of the op tables, which share one shape rule (version 7
// convolutions, with their weights and biases in the layer, are read by the version 7 reader); never folded.

#include "inference/graph_shapes.hpp"
#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

Shape convolutionShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>&) {
    WindowGeometry g = convolutionGeometry(node, in[0], in[1]);
    int64_t oc = node.op == OpId::GroupConvolution ? in[1][0] * in[1][1] : in[1][0];
    return {in[0][0], oc, g.out[0], g.out[1]};
}

}  // namespace

const OpKind& convolution() {
    static const OpKind kind = {OpId::Convolution, "Convolution",     2,  3,      nullptr, convolutionShape,
                                nullptr,           {{"Convolution"}}, {}, nullptr};
    return kind;
}

const OpKind& groupConvolution() {
    static const OpKind kind = {OpId::GroupConvolution,
                                "GroupConvolution",
                                2,
                                2,
                                nullptr,
                                convolutionShape,
                                nullptr,
                                {{"GroupConvolution"}},
                                {},
                                nullptr};
    return kind;
}

}  // namespace engine::ops

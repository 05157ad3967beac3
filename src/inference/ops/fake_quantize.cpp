// The FakeQuantize op kind: its entry of the op table; version 7 networks write it as it is.

#include "inference/fake_quantize.hpp"
#include "inference/graph_shapes.hpp"
#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

void checkFakeQuantize(const Node& node) { fakeQuantizeLevels(node); }

Shape fakeQuantizeShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>&) {
    Shape out = in[0];
    for (size_t i = 1; i < 5; ++i)
        if (broadcastShapes(node, out, in[i]) != out)
            fail(node, "range " + shapeText(in[i]) + " does not broadcast to " + shapeText(out), PARAMETER_MISMATCH);
    return out;
}

// The ranges broadcast onto the input in any way (weights take one per output channel, the leading axis).
TensorPtr foldFakeQuantize(const Node& node, const std::vector<TensorPtr>& in) {
    const int64_t levels = fakeQuantizeLevels(node);
    const Shape& shape = in[0]->shape;
    auto out = floatTensor(shape);
    Broadcast b1(shape, in[1]->shape), b2(shape, in[2]->shape), b3(shape, in[3]->shape), b4(shape, in[4]->shape);
    for (size_t e = 0; e < out->values.size(); ++e) {
        const FqChannel ch = fakeQuantizeChannel(in[1]->values[b1(e)], in[2]->values[b2(e)], in[3]->values[b3(e)],
                                                 in[4]->values[b4(e)], levels);
        out->values[e] = fakeQuantizeValue(ch, in[0]->values[e]);
    }
    return out;
}

}  // namespace

const OpKind& fakeQuantize() {
    static const OpKind kind = {
        OpId::FakeQuantize, "FakeQuantize",   5,      5, checkFakeQuantize, fakeQuantizeShape, foldFakeQuantize,
        {{"FakeQuantize"}}, {"FakeQuantize"}, nullptr};
    return kind;
}

}  // namespace engine::ops

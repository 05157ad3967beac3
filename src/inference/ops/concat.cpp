// The Concat op kind: its entry of the op table.

#include <algorithm>

#include "inference/graph_shapes.hpp"
#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

// Starts from the first input and grows only the concat axis: {1, 16, 8, 8} and {1, 32, 8, 8} on
// axis 1 give {1, 48, 8, 8}. Every other extent must match exactly, as nothing is broadcast here.
Shape concatShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>&) {
    Shape out = in[0];
    if (out.empty()) fail(node, "cannot concatenate scalars", PARAMETER_MISMATCH);
    int64_t axis = normaliseAxis(node, integerAttribute(node, "axis", 1), out.size());
    for (size_t i = 1; i < in.size(); ++i) {
        const Shape& s = in[i];
        if (s.size() != out.size()) fail(node, "inputs differ in rank", PARAMETER_MISMATCH);
        for (size_t d = 0; d < s.size(); ++d)
            if (static_cast<int64_t>(d) != axis && s[d] != out[d])
                fail(node, "input " + shapeText(s) + " does not fit " + shapeText(in[0]), PARAMETER_MISMATCH);
        out[axis] += s[axis];
    }
    return out;
}

// Calling concatShape first rejects mismatched inputs before the copy below relies on their
// extents.
TensorPtr foldConcat(const Node& node, const std::vector<TensorPtr>& in) {
    std::vector<Shape> shapes;
    for (const TensorPtr& p : in) shapes.push_back(p->shape);
    const Shape shape = concatShape(node, shapes, in);
    const int64_t axis = normaliseAxis(node, integerAttribute(node, "axis", 1), shape.size());
    auto out = std::make_shared<Tensor>();
    out->shape = shape;
    out->values.reserve(static_cast<size_t>(elementCount(shape)));
    // Exact integers survive only when every input carries them; one float input makes the whole
    // result float.
    bool integer = std::all_of(in.begin(), in.end(), [](const TensorPtr& p) { return p->isInteger; });
    out->isInteger = integer;
    int64_t outer = 1, inner = 1;
    for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
    for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
    // Each pass takes one contiguous chunk from every input in turn. For {2, 3} and {2, 1} on axis
    // 1, outer is 2, inner is 1 and the chunks are 3 and 1, so the result reads a0 a1 a2 b0 a3 a4
    // a5 b1.
    for (int64_t o = 0; o < outer; ++o)
        for (const TensorPtr& p : in) {
            int64_t chunk = p->shape[axis] * inner;
            out->values.insert(out->values.end(), p->values.begin() + o * chunk, p->values.begin() + (o + 1) * chunk);
            if (integer)
                out->integers.insert(out->integers.end(), p->integers.begin() + o * chunk,
                                     p->integers.begin() + (o + 1) * chunk);
        }
    return out;
}

}  // namespace

const OpKind& concat() {
    static const OpKind kind = {OpId::Concat, "Concat",     1,          64,     nullptr, concatShape,
                                foldConcat,   {{"Concat"}}, {"Concat"}, nullptr};
    return kind;
}

}  // namespace engine::ops

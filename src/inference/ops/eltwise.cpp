// The Eltwise op kind: its entry of the op table: element-wise sum, product, difference or maximum (version 7
// ScaleShift layers become two of them in the version 7 reader).

#include <algorithm>
#include <string>

#include "inference/graph_shapes.hpp"
#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

// The last return serves max; the version 10/11 forms and eltwiseFromV7 supply only these four
// names.
float applyBinary(const std::string& op, float a, float b) {
    if (op == "sum") return a + b;
    if (op == "prod") return a * b;
    if (op == "sub") return a - b;
    return std::max(a, b);
}

// Broadcasts the inputs pairwise from the left, the same order in which foldEltwise combines them.
Shape eltwiseShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>&) {
    Shape out = in[0];
    for (size_t i = 1; i < in.size(); ++i) out = broadcastShapes(node, out, in[i]);
    return out;
}

// Accumulates from the left, so sub over three inputs is (a - b) - c. Each step writes a new
// tensor, which leaves in[0] unmodified.
TensorPtr foldEltwise(const Node& node, const std::vector<TensorPtr>& in) {
    std::string op = attribute(node, "operation", "sum");
    TensorPtr acc = in[0];
    for (size_t i = 1; i < in.size(); ++i) {
        Shape shape = broadcastShapes(node, acc->shape, in[i]->shape);
        auto out = floatTensor(shape);
        // Maps a result element to its place in each operand. With result {1, 3, 2, 2} and operand
        // {1, 3, 1, 1}, a block is 4 elements, so element 5 reads operand value 1.
        Broadcast oa(shape, acc->shape), ob(shape, in[i]->shape);
        for (size_t e = 0; e < out->values.size(); ++e)
            out->values[e] = applyBinary(op, acc->values[oa(e)], in[i]->values[ob(e)]);
        // Integers are computed separately from the floats, which lose exactness above 2^24:
        // 16777216 + 1 stays 16777217 here but rounds to 16777216 in values.
        if (acc->isInteger && in[i]->isInteger) {
            out->isInteger = true;
            out->integers.resize(out->values.size());
            for (size_t e = 0; e < out->values.size(); ++e) {
                int64_t a = acc->integers[oa(e)], b = in[i]->integers[ob(e)];
                out->integers[e] = op == "sum" ? a + b : op == "prod" ? a * b : op == "sub" ? a - b : std::max(a, b);
            }
        }
        acc = out;
    }
    return acc;
}

// Version 7 writes mul for prod and sum when nothing is written.
std::string eltwiseFromV7(Node& node) {
    std::string op = attribute(node, "operation", "sum");
    if (op == "mul") op = "prod";
    // The problem is returned as text rather than thrown, as the fromV7 contract in OpKind asks;
    // an empty string means the node was accepted.
    if (op != "sum" && op != "prod" && op != "max" && op != "sub") return "unsupported operation \"" + op + "\"";
    // Writes the translated name back, so foldEltwise sees prod and never mul.
    node.attributes["operation"] = op;
    return "";
}

}  // namespace

const OpKind& eltwise() {
    // Four version 10/11 layer types share this kind, each fixing the operation attribute that
    // foldEltwise reads.
    static const OpKind kind = {OpId::Eltwise,
                                "Eltwise",
                                2,
                                64,
                                nullptr,
                                eltwiseShape,
                                foldEltwise,
                                {{"Add", "operation", "sum"},
                                 {"Multiply", "operation", "prod"},
                                 {"Subtract", "operation", "sub"},
                                 {"Maximum", "operation", "max"}},
                                {"Eltwise"},
                                eltwiseFromV7};
    return kind;
}

}  // namespace engine::ops

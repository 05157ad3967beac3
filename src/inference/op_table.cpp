#include "inference/op_table.hpp"

#include <map>

namespace engine {

namespace {

// Adding an operation kind is one line here (plus a reader translation and a
// backend entry). Attributes each kind reads are listed in ir_graph.hpp.
const OpKind kOps[] = {
    // type, inputs (least, most), shape rule, fold rule
    {"Parameter", 0, 0, nullptr, nullptr},
    {"Const", 0, 0, nullptr, nullptr},
    {"Result", 1, 1, sameAsInput, nullptr},
    {"Convert", 1, 1, sameAsInput, foldConvert},
    {"FakeQuantize", 5, 5, fakeQuantizeShape, foldFakeQuantize},
    {"Convolution", 2, 3, convolutionShape, nullptr},
    {"GroupConvolution", 2, 2, convolutionShape, nullptr},
    {"Pooling", 1, 1, poolingShape, nullptr},
    {"Eltwise", 2, 64, eltwiseShape, foldEltwise},
    {"ReLU", 1, 1, sameAsInput, foldActivation},
    {"Elu", 1, 1, sameAsInput, foldActivation},
    {"Clamp", 1, 1, sameAsInput, foldActivation},
    {"Power", 1, 1, sameAsInput, foldActivation},
    {"Concat", 1, 64, concatShape, foldConcat},
    {"Reshape", 2, 2, reshapeShape, foldReshape},
};

}  // namespace

const OpKind* findOp(const std::string& type) {
    static const std::map<std::string, const OpKind*> byType = [] {
        std::map<std::string, const OpKind*> m;
        for (const OpKind& op : kOps) m[op.type] = &op;
        return m;
    }();
    auto it = byType.find(type);
    return it == byType.end() ? nullptr : it->second;
}

}  // namespace engine

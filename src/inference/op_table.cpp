#include "inference/op_table.hpp"

#include <map>

namespace engine {

namespace {

// Adding an operation kind is one line here (plus a reader translation and a
// backend entry). Attributes each kind reads are listed in ir_graph.hpp.
const OpKind kOps[] = {
    // type, inputs (least, most), attribute check, shape rule, fold rule
    {"Parameter", 0, 0, nullptr, nullptr, nullptr},
    {"Const", 0, 0, nullptr, nullptr, nullptr},
    {"Result", 1, 1, nullptr, sameAsInput, nullptr},
    {"Convert", 1, 1, nullptr, sameAsInput, foldConvert},
    {"FakeQuantize", 5, 5, checkFakeQuantize, fakeQuantizeShape, foldFakeQuantize},
    {"Convolution", 2, 3, nullptr, convolutionShape, nullptr},
    {"GroupConvolution", 2, 2, nullptr, convolutionShape, nullptr},
    {"Pooling", 1, 1, checkPooling, poolingShape, nullptr},
    {"Eltwise", 2, 64, nullptr, eltwiseShape, foldEltwise},
    {"ReLU", 1, 1, nullptr, sameAsInput, foldActivation},
    {"Elu", 1, 1, nullptr, sameAsInput, foldActivation},
    {"Clamp", 1, 1, nullptr, sameAsInput, foldActivation},
    {"Power", 1, 1, nullptr, sameAsInput, foldActivation},
    {"Concat", 1, 64, nullptr, concatShape, foldConcat},
    {"Reshape", 2, 2, nullptr, reshapeShape, foldReshape},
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

#include "inference/op_table.hpp"

#include <map>
#include <stdexcept>

namespace engine {

namespace {

// Adding an operation kind is one line here (plus a reader translation and a
// backend entry). Attributes each kind reads are listed in ir_graph.hpp.
const std::vector<OpKind> kOps = {
    // identifier, name, inputs (least, most), attribute check, shape rule, fold rule
    {OpId::Parameter, "Parameter", 0, 0, nullptr, nullptr, nullptr},
    {OpId::Const, "Const", 0, 0, nullptr, nullptr, nullptr},
    {OpId::Result, "Result", 1, 1, nullptr, sameAsInput, nullptr},
    {OpId::Convert, "Convert", 1, 1, nullptr, sameAsInput, foldConvert},
    {OpId::FakeQuantize, "FakeQuantize", 5, 5, checkFakeQuantize, fakeQuantizeShape, foldFakeQuantize},
    {OpId::Convolution, "Convolution", 2, 3, nullptr, convolutionShape, nullptr},
    {OpId::GroupConvolution, "GroupConvolution", 2, 2, nullptr, convolutionShape, nullptr},
    {OpId::Pooling, "Pooling", 1, 1, checkPooling, poolingShape, nullptr},
    {OpId::Eltwise, "Eltwise", 2, 64, nullptr, eltwiseShape, foldEltwise},
    {OpId::ReLU, "ReLU", 1, 1, nullptr, sameAsInput, foldActivation},
    {OpId::Elu, "Elu", 1, 1, nullptr, sameAsInput, foldActivation},
    {OpId::Clamp, "Clamp", 1, 1, nullptr, sameAsInput, foldActivation},
    {OpId::Power, "Power", 1, 1, nullptr, sameAsInput, foldActivation},
    {OpId::Concat, "Concat", 1, 64, nullptr, concatShape, foldConcat},
    {OpId::Reshape, "Reshape", 2, 2, nullptr, reshapeShape, foldReshape},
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

const std::vector<OpKind>& opTable() { return kOps; }

const OpKind& opKind(OpId id) {
    const OpKind& op = kOps.at(static_cast<size_t>(id));
    if (op.id != id) throw std::logic_error("the op table is not in the order of OpId");
    return op;
}

const char* opName(OpId id) { return opKind(id).type; }

}  // namespace engine

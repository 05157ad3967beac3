// The ReLU op kind: its entry of the op table.

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

TensorPtr foldReLU(const Node& node, const std::vector<TensorPtr>& in) {
    const double slope = numberAttribute(node, "negative_slope", 0.0);
    return mapValues(*in[0], [slope](float v) { return v >= 0.f ? v : static_cast<float>(v * slope); });
}

}  // namespace

const OpKind& relu() {
    static const OpKind kind = {OpId::ReLU,  "ReLU",   1,          1,        nullptr,
                                sameAsInput, foldReLU, {{"ReLU"}}, {"ReLU"}, nullptr};
    return kind;
}

}  // namespace engine::ops

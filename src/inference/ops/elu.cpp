// The Elu op kind: its entry of the op table.

#include <cmath>

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

TensorPtr foldElu(const Node& node, const std::vector<TensorPtr>& in) {
    const double alpha = numberAttribute(node, "alpha", 1.0);
    return mapValues(
        *in[0], [alpha](float v) { return v >= 0.f ? v : static_cast<float>(alpha * (std::exp(double(v)) - 1.0)); });
}

}  // namespace

const OpKind& elu() {
    static const OpKind kind = {OpId::Elu, "Elu",          1,      1, nullptr, sameAsInput, foldElu,
                                {{"Elu"}}, {"elu", "Elu"}, nullptr};
    return kind;
}

}  // namespace engine::ops

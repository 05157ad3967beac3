// The Power op kind: its entry of the op table (version 7 only).

#include <cmath>

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

TensorPtr foldPower(const Node& node, const std::vector<TensorPtr>& in) {
    const double power = numberAttribute(node, "power", 1.0), scale = numberAttribute(node, "scale", 1.0),
                 shift = numberAttribute(node, "shift", 0.0);
    return mapValues(*in[0], [=](float v) { return static_cast<float>(std::pow(shift + scale * v, power)); });
}

}  // namespace

const OpKind& power() {
    static const OpKind kind = {OpId::Power, "Power", 1, 1, nullptr, sameAsInput, foldPower, {}, {"Power"}, nullptr};
    return kind;
}

}  // namespace engine::ops

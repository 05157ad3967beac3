// The Clamp op kind: its entry of the op table.

#include <algorithm>

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

namespace {

TensorPtr foldClamp(const Node& node, const std::vector<TensorPtr>& in) {
    const double lo = numberAttribute(node, "min", 0.0), hi = numberAttribute(node, "max", 0.0);
    return mapValues(*in[0], [lo, hi](float v) { return static_cast<float>(std::min(std::max(double(v), lo), hi)); });
}

}  // namespace

const OpKind& clamp() {
    static const OpKind kind = {OpId::Clamp, "Clamp",   1,           1,         nullptr,
                                sameAsInput, foldClamp, {{"Clamp"}}, {"Clamp"}, nullptr};
    return kind;
}

}  // namespace engine::ops

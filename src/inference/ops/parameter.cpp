// The Parameter op kind: its entry of the op table: a network input (both readers make it from their own input layer).

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

const OpKind& parameter() {
    static const OpKind kind = {OpId::Parameter, "Parameter", 0, 0, nullptr, nullptr, nullptr, {}, {}, nullptr};
    return kind;
}

}  // namespace engine::ops

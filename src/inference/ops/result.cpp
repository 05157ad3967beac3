// The Result op kind: its entry of the op table.

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

const OpKind& result() {
    static const OpKind kind = {OpId::Result, "Result", 1, 1, nullptr, sameAsInput, nullptr, {{"Result"}}, {}, nullptr};
    return kind;
}

}  // namespace engine::ops

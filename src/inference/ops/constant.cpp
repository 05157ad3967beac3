// The Const op kind: its entry of the op table: a constant (both readers make it from their own blobs).

#include "inference/ops/op_entries.hpp"

namespace engine::ops {

const OpKind& constant() {
    static const OpKind kind = {OpId::Const, "Const", 0, 0, nullptr, nullptr, nullptr, {}, {}, nullptr};
    return kind;
}

}  // namespace engine::ops

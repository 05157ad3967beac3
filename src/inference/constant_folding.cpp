#include "inference/graph_shapes.hpp"
#include "inference/op_table.hpp"

// Evaluation of constant subgraphs: each op kind's fold rule lives with its
// entry (src/inference/ops/), on plain float tensors.

namespace engine {

TensorPtr foldConstant(const Node& node, const std::vector<TensorPtr>& inputs) {
    const OpKind& op = opKind(node.op);
    return op.fold ? op.fold(node, inputs) : nullptr;
}

}  // namespace engine

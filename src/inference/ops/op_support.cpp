/*
 * Gives op kinds a shape rule that copies the first input's shape and a tensor allocator sized
 * from one.
 */
#include "inference/ops/op_entries.hpp"

namespace engine::ops {

Shape sameAsInput(const Node&, const std::vector<Shape>& in, const std::vector<TensorPtr>&) { return in.at(0); }

std::shared_ptr<Tensor> floatTensor(const Shape& shape) {
    auto t = std::make_shared<Tensor>();
    t->shape = shape;
    t->values.resize(static_cast<size_t>(elementCount(shape)));
    return t;
}

}  // namespace engine::ops

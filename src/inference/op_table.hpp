#pragma once

// Everything the engine knows about an operation kind, in one entry of one
// table (op_table.cpp): how many inputs it takes, what it does to shapes, and
// how it is evaluated when all its inputs are constant. The readers translate
// each format's layer types into these kinds; each backend has its own table
// of how it compiles them.

#include <cstddef>
#include <string>
#include <vector>

#include "inference/ir_graph.hpp"

namespace engine {

struct OpKind {
    OpId id;
    const char* type;
    size_t minInputs;
    size_t maxInputs;
    // Throws when an attribute is outside what the op defines; run once per node at load.
    void (*check)(const Node& node);
    // Output shape from the input shapes; `values` holds the constant inputs (null where computed).
    Shape (*shape)(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);
    // The value for constant inputs, or null: never evaluated at load time.
    TensorPtr (*fold)(const Node& node, const std::vector<TensorPtr>& in);
};

// The entry of an operation kind, or null for a name the engine does not know.
const OpKind* findOp(const std::string& type);
// The entry of an operation kind.
const OpKind& opKind(OpId id);
// Every entry, in the order of OpId.
const std::vector<OpKind>& opTable();

// Attribute checks (graph_shapes.cpp).
void checkFakeQuantize(const Node& node);
void checkPooling(const Node& node);

// Shape rules (graph_shapes.cpp).
Shape sameAsInput(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);
Shape fakeQuantizeShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);
Shape convolutionShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);
Shape poolingShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);
Shape eltwiseShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);
Shape concatShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);
Shape reshapeShape(const Node& node, const std::vector<Shape>& in, const std::vector<TensorPtr>& values);

// Fold rules (constant_folding.cpp).
TensorPtr foldConvert(const Node& node, const std::vector<TensorPtr>& in);
TensorPtr foldFakeQuantize(const Node& node, const std::vector<TensorPtr>& in);
TensorPtr foldEltwise(const Node& node, const std::vector<TensorPtr>& in);
TensorPtr foldActivation(const Node& node, const std::vector<TensorPtr>& in);
TensorPtr foldReshape(const Node& node, const std::vector<TensorPtr>& in);
TensorPtr foldConcat(const Node& node, const std::vector<TensorPtr>& in);

}  // namespace engine

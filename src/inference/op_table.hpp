#pragma once

// Everything the engine knows about an operation kind, in one entry written
// in the kind's own file (src/inference/ops/): how many inputs it takes, what
// it does to shapes, how it is evaluated when all its inputs are constant, and
// which layer types of each format version it is. Each backend has its own
// table of how it lowers them, keyed by OpId.

#include <cstddef>
#include <string>
#include <vector>

#include "inference/ir_graph.hpp"

namespace engine {

// A layer type of the version 10/11 operation sets that is an op kind as it
// stands, or with one attribute fixed (Add is Eltwise with operation sum).
struct V10Form {
    const char* layerType;
    const char* attribute = nullptr;
    const char* value = nullptr;
};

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
    // How the readers meet it: version 10/11 layer types, and version 7 layer
    // types read as one node of this kind, their attributes translated by
    // fromV7 (null: as written), which returns what is wrong or "".
    std::vector<V10Form> v10Forms;
    std::vector<const char*> v7Forms;
    std::string (*fromV7)(Node& node);
};

// The entry of an operation kind, or null for a name the engine does not know.
const OpKind* findOp(const std::string& type);
// The entry of an operation kind.
const OpKind& opKind(OpId id);
// Every entry, in the order of OpId.
const std::vector<OpKind>& opTable();

}  // namespace engine

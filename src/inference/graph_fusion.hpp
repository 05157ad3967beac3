#pragma once

// The read graph rewritten once into the steps both backends lower: which
// nodes are computed together is decided here, for every backend alike; how a
// backend computes a fused node (and whether it takes a FakeQuantize into its
// primitive) is its own choice.

#include <vector>

#include "inference/ir_graph.hpp"

namespace engine {

enum class FusedKind {
    // One node on its own.
    Single,
    // A computed convolution, the Add of a per-channel constant as its bias (only when it has no bias input of
    // its own), one activation (ReLU, Elu or Clamp), then a FakeQuantize of the result.
    Convolution,
    // A rank-4 Eltwise of two operands, each of the output's shape or constant per channel, the element-wise
    // operations with a per-channel constant on its result, then a FakeQuantize: one pass over the tensor.
    ElementWise,
    // An activation (ReLU, Elu or Clamp) outside a convolution's chain and the FakeQuantize of its result.
    QuantizedActivation,
};

// A step: its first node and what is computed with it. Each node after the
// first is the sole consumer of the one before and no output of the network,
// and every other input of theirs is constant, so the whole step can be
// computed where its first node stands.
struct FusedNode {
    FusedKind kind = FusedKind::Single;
    int node = -1;                 // the first node; its op picks the backend's lowering
    const Tensor* bias = nullptr;  // Convolution: the bias input's or the Add's constant; null: none
    int biasAdd = -1;              // Convolution: the Add taken as the bias; -1: none
    std::vector<int> operations;   // ElementWise: the operations with a constant after the first, in order
    int activation = -1;           // Convolution, QuantizedActivation (there the first node); -1: none
    int fakeQuantize = -1;         // the FakeQuantize at the end, whose data input is beforeQuantizer(); -1: none

    // The node whose output the FakeQuantize reads (the last node when there is none).
    int beforeQuantizer() const;
    // The node whose output is the step's result.
    int last() const { return fakeQuantize >= 0 ? fakeQuantize : beforeQuantizer(); }
    // Every node of the step, in the order they compute.
    std::vector<int> members() const;
};

struct FusedGraph {
    std::vector<FusedNode> nodes;  // every computed node in exactly one, ordered by their first nodes
    std::vector<int> stepOf;       // by graph node: its index in `nodes`; -1 for parameters, constants and results
    const FusedNode& of(int node) const { return nodes.at(static_cast<size_t>(stepOf.at(static_cast<size_t>(node)))); }
};

// shapes: the output shape of every node (inferShapes). Throws EngineError for
// a convolution's bias input that is not constant.
FusedGraph fuseGraph(const Graph& graph, const std::vector<Shape>& shapes);

}  // namespace engine

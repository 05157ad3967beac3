#pragma once

// The convolution steps of the fused graph (graph_fusion.hpp), in the form
// the oneDNN backend reads them.

#include <map>
#include <vector>

#include "inference/ir_graph.hpp"

namespace engine {

// A computed convolution and what follows it, each node the sole consumer of
// the one before and no output of the network: the Add of a per-channel
// constant as its bias (only when it has no bias input of its own), then one
// activation (ReLU, Elu or Clamp), then a FakeQuantize of the result.
struct ConvolutionChain {
    int convolution = -1;
    const Tensor* bias = nullptr;  // the bias input's or the Add's constant; null: none
    int biasAdd = -1;              // the Add taken as the bias; -1: none
    int activation = -1;           // -1: none
    int fakeQuantize = -1;         // the FakeQuantize after them, whose data input is end(); -1: none
    // Whether a backend also computes the FakeQuantize is its own choice.
    int end() const { return activation >= 0 ? activation : biasAdd >= 0 ? biasAdd : convolution; }
};

// Every computed convolution's chain, by the convolution's node index.
// Throws EngineError for a bias input that is not constant.
std::map<int, ConvolutionChain> findConvolutionChains(const Graph& graph, const std::vector<Shape>& shapes);

}  // namespace engine

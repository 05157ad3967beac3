/*
 * Keeps only the convolution steps of the fused graph, keyed by node index; fuseGraph does the
 * matching.
 */
#include "inference/convolution_chains.hpp"

#include "inference/graph_fusion.hpp"

namespace engine {

std::map<int, ConvolutionChain> findConvolutionChains(const Graph& graph, const std::vector<Shape>& shapes) {
    std::map<int, ConvolutionChain> chains;
    for (const FusedNode& step : fuseGraph(graph, shapes).nodes) {
        if (step.kind != FusedKind::Convolution) continue;
        // Filled by position: the last three are all ints, so swapping them would still compile.
        chains[step.node] = {step.node, step.bias, step.biasAdd, step.activation, step.fakeQuantize};
    }
    return chains;
}

}  // namespace engine

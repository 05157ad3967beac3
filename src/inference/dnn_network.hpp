#pragma once

// Turns a read network with concrete shapes into an OpenCV DNN network.

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "inference/backend.hpp"
#include "inference/graph_fusion.hpp"
#include "inference/ir_graph.hpp"

namespace engine {

struct CompiledNetwork {
    cv::dnn::Net net;
    std::vector<std::string> inputNames;   // in the order of Graph::parameters
    std::vector<cv::String> outputLayers;  // OpenCV layer per Graph::outputs entry
};

// shapes: the output shape of every node (inferShapes); fusion: its fused
// steps (fuseGraph). Throws EngineError for operations or operand kinds the
// engine cannot run.
CompiledNetwork compileNetwork(const Graph& graph, const std::vector<Shape>& shapes, const FusedGraph& fusion);

}  // namespace engine

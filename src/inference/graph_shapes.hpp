#pragma once

// What each operation does to shapes, and the evaluation of operations whose
// inputs are all constants.

#include <map>
#include <string>
#include <vector>

#include "inference/ir_graph.hpp"

namespace engine {

// Resolved window of a convolution or pooling over the two spatial axes (H, W).
struct WindowGeometry {
    int64_t kernel[2] = {1, 1};
    int64_t stride[2] = {1, 1};
    int64_t dilation[2] = {1, 1};
    int64_t padBegin[2] = {0, 0};
    int64_t padEnd[2] = {0, 0};
    int64_t out[2] = {1, 1};
};

// Convolution and GroupConvolution: input [N,C,H,W], weights as the node takes them.
WindowGeometry convolutionGeometry(const Node& node, const Shape& input, const Shape& weights);
// Pooling: input [N,C,H,W].
WindowGeometry poolingGeometry(const Node& node, const Shape& input);

// Numpy-style broadcast of two shapes; throws naming the node when they do not fit.
Shape broadcastShapes(const Node& node, const Shape& a, const Shape& b);

// Output shape of one node, the shapes of the nodes before it already in `shapes`.
Shape nodeShape(const Graph& graph, size_t index, const std::vector<Shape>& shapes,
                const std::map<std::string, Shape>& inputShapes);

// Output shape of every node for the given input shapes (by Parameter name;
// a missing name keeps the declared shape). Throws on anything that does not fit.
std::vector<Shape> inferShapes(const Graph& graph, const std::map<std::string, Shape>& inputShapes);

// The value of a node whose inputs are all constant, or null when the
// operation is not evaluated at load time.
TensorPtr foldConstant(const Node& node, const std::vector<TensorPtr>& inputs);

// Target shape of a Reshape for a given input shape (0 and -1 resolved).
Shape reshapeTarget(const Node& node, const Shape& input, const Tensor& target);

// Axis in [0, rank) from a possibly negative attribute value.
int64_t normaliseAxis(const Node& node, int64_t axis, size_t rank);

}  // namespace engine

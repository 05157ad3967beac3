/*
 * Works out the output shape of each node and the sliding-window geometry of convolutions and
 * poolings, failing with the node's name when something does not fit. inferShapes() walks the
 * nodes in order and nodeShape() takes each shape from a constant's value, the given input shapes
 * or the operation's entry in the operation table. A node must therefore come after its inputs.
 * Both geometry functions fill kernel, stride and dilation first, then resolve the padding that
 * depends on them, and only then count the window positions.
 */
#include "inference/graph_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "inference/fake_quantize.hpp"
#include "inference/op_table.hpp"

namespace engine {

namespace {

// Bounds that keep every window arithmetic far from overflow.
constexpr int64_t kMaxWindow = 1 << 16;

// The fallback stands for both axes and passes the same range check as a given value.
// poolingGeometry() relies on this: its kernel fallback of 0 lies below the lower bound of 1, so a
// missing kernel is refused.
std::vector<int64_t> pairAttribute(const Node& node, const std::string& key, int64_t fallback, int64_t low,
                                   int64_t high) {
    std::vector<int64_t> values = integerListAttribute(node, key, {fallback, fallback});
    if (values.size() != 2) fail(node, key + " must have two values (2-D windows only)", NOT_IMPLEMENTED);
    for (int64_t v : values)
        if (v < low || v > high) fail(node, key + " value " + std::to_string(v) + " is out of range", OUT_OF_BOUNDS);
    return values;
}

void requireRank(const Node& node, const Shape& shape, size_t rank, const char* what) {
    if (shape.size() != rank)
        fail(node, std::string(what) + " must have rank " + std::to_string(rank) + ", has " + shapeText(shape),
             PARAMETER_MISMATCH);
}

// Needs kernel, stride and dilation already set in `g`. The explicit pads are read and
// range-checked in every mode, also in those that ignore them.
void resolvePads(const Node& node, const Shape& input, WindowGeometry& g) {
    std::string autoPad = attribute(node, "auto_pad", "explicit");
    std::vector<int64_t> begin = pairAttribute(node, "pads_begin", 0, 0, kMaxWindow);
    std::vector<int64_t> end = pairAttribute(node, "pads_end", 0, 0, kMaxWindow);
    for (int i = 0; i < 2; ++i) {
        int64_t size = input[2 + i];
        // Cells covered from the first to the last kernel element: kernel 3 with dilation 2 gives
        // 2 * 2 + 1 = 5.
        int64_t extent = (g.kernel[i] - 1) * g.dilation[i] + 1;
        if (autoPad == "explicit" || autoPad == "notset" || autoPad.empty()) {
            g.padBegin[i] = begin[i];
            g.padEnd[i] = end[i];
        } else if (autoPad == "valid") {
            g.padBegin[i] = g.padEnd[i] = 0;
        } else if (autoPad == "same_upper" || autoPad == "same_lower") {
            // The output is the input size divided by the stride, rounded up, and the padding is
            // whatever that needs. Size 6, stride 2, extent 3: out 3, total 4 + 3 - 6 = 1, which
            // same_upper puts at the end and same_lower at the beginning. A stride wider than the
            // window can make the total negative, hence the floor at 0.
            int64_t out = (size + g.stride[i] - 1) / g.stride[i];
            int64_t total = std::max<int64_t>(0, (out - 1) * g.stride[i] + extent - size);
            g.padBegin[i] = autoPad == "same_upper" ? total / 2 : total - total / 2;
            g.padEnd[i] = total - g.padBegin[i];
        } else {
            fail(node, "unknown auto_pad \"" + autoPad + "\"", NOT_IMPLEMENTED);
        }
    }
}

}  // namespace

// For rank 4, -1 becomes 3 and both 4 and -5 are refused. Rank 0 has no valid axis, so any value
// fails.
int64_t normaliseAxis(const Node& node, int64_t axis, size_t rank) {
    int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r) fail(node, "axis " + std::to_string(axis) + " is out of range", OUT_OF_BOUNDS);
    return axis < 0 ? axis + r : axis;
}

WindowGeometry convolutionGeometry(const Node& node, const Shape& input, const Shape& weights) {
    requireRank(node, input, 4, "input");
    WindowGeometry g;
    int64_t group = 1, outChannels = 0, groupChannels = 0;
    // Here the group count is the leading weight dimension: weights [8,1,1,3,3] mean 8 groups, 8
    // output channels and an input of 1 * 8 channels. A plain Convolution takes the count from its
    // attribute instead.
    if (node.op == OpId::GroupConvolution) {
        requireRank(node, weights, 5, "weights");
        group = weights[0];
        outChannels = weights[0] * weights[1];
        groupChannels = weights[2];
        g.kernel[0] = weights[3];
        g.kernel[1] = weights[4];
    } else {
        requireRank(node, weights, 4, "weights");
        group = integerAttribute(node, "group", 1);
        outChannels = weights[0];
        groupChannels = weights[1];
        g.kernel[0] = weights[2];
        g.kernel[1] = weights[3];
    }
    // The test for group < 1 comes first so that the remainder is never taken by zero.
    if (group < 1 || outChannels < 1 || groupChannels < 1 || outChannels % group != 0)
        fail(node, "weights " + shapeText(weights) + " do not fit group " + std::to_string(group), PARAMETER_MISMATCH);
    if (input[1] != groupChannels * group)
        fail(node,
             "input " + shapeText(input) + " has " + std::to_string(input[1]) + " channels, weights " +
                 shapeText(weights) + " take " + std::to_string(groupChannels * group),
             PARAMETER_MISMATCH);
    // Checked before the extents are computed: with kernel and dilation at most 65536 their
    // product stays near 2^32, well inside int64_t.
    for (int i = 0; i < 2; ++i)
        if (g.kernel[i] < 1 || g.kernel[i] > kMaxWindow) fail(node, "kernel size out of range", OUT_OF_BOUNDS);
    std::vector<int64_t> strides = pairAttribute(node, "strides", 1, 1, kMaxWindow);
    std::vector<int64_t> dilations = pairAttribute(node, "dilations", 1, 1, kMaxWindow);
    for (int i = 0; i < 2; ++i) {
        g.stride[i] = strides[i];
        g.dilation[i] = dilations[i];
    }
    resolvePads(node, input, g);
    for (int i = 0; i < 2; ++i) {
        int64_t extent = (g.kernel[i] - 1) * g.dilation[i] + 1;
        // How far the window can travel from its first position. Size 224, pads 3 and 3, kernel 7,
        // stride 2: span 223, so 223 / 2 + 1 = 112 positions.
        int64_t span = input[2 + i] + g.padBegin[i] + g.padEnd[i] - extent;
        if (span < 0) fail(node, "the window is larger than the padded input " + shapeText(input), PARAMETER_MISMATCH);
        g.out[i] = span / g.stride[i] + 1;
    }
    return g;
}

WindowGeometry poolingGeometry(const Node& node, const Shape& input) {
    requireRank(node, input, 4, "input");
    WindowGeometry g;
    std::vector<int64_t> kernel = pairAttribute(node, "kernel", 0, 1, kMaxWindow);
    std::vector<int64_t> strides = pairAttribute(node, "strides", 1, 1, kMaxWindow);
    for (int i = 0; i < 2; ++i) {
        g.kernel[i] = kernel[i];
        g.stride[i] = strides[i];
    }
    // Dilation was left at 1, so the extent used for the padding is the kernel itself.
    resolvePads(node, input, g);
    const std::string rounding = attribute(node, "rounding_type", "floor");
    if (rounding != "floor" && rounding != "ceil")
        fail(node, "unknown rounding_type \"" + rounding + "\"", NOT_IMPLEMENTED);
    const bool ceil = rounding == "ceil";
    for (int i = 0; i < 2; ++i) {
        // Keeps the windows at both edges over at least one input cell; wider padding would leave
        // one with nothing to pool.
        if (g.padBegin[i] >= g.kernel[i] || g.padEnd[i] >= g.kernel[i])
            fail(node, "padding must be smaller than the window", OUT_OF_BOUNDS);
        int64_t span = input[2 + i] + g.padBegin[i] + g.padEnd[i] - g.kernel[i];
        if (span < 0) fail(node, "the window is larger than the padded input " + shapeText(input), PARAMETER_MISMATCH);
        // Size 6, kernel 3, stride 2 has span 3: floor gives 2 positions, ceil gives 3. With size
        // 5, kernel 1, stride 3 ceil also gives 3, but the third would start at 6, past the input,
        // so the count drops to 2.
        g.out[i] = (ceil ? (span + g.stride[i] - 1) / g.stride[i] : span / g.stride[i]) + 1;
        // The last window must start inside the input or its leading padding.
        if (ceil && (g.out[i] - 1) * g.stride[i] >= input[2 + i] + g.padBegin[i]) --g.out[i];
    }
    return g;
}

Shape broadcastShapes(const Node& node, const Shape& a, const Shape& b) {
    size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (size_t i = 0; i < rank; ++i) {
        // Shapes are aligned at their last dimension and missing leading ones count as 1:
        // [8,3,32,32] with [3,1,1] gives [8,3,32,32].
        int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            fail(node, "shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast", PARAMETER_MISMATCH);
        out[i] = da == 1 ? db : da;
    }
    elementCount(out);
    return out;
}

Shape reshapeTarget(const Node& node, const Shape& input, const Tensor& target) {
    if (target.shape.size() > 1 || !target.isInteger)
        fail(node, "the target shape must be a 1-D integer constant", PARAMETER_MISMATCH);
    bool specialZero =
        attribute(node, "special_zero", "false") == "true" || attribute(node, "special_zero", "false") == "True";
    Shape out(target.integers.begin(), target.integers.end());
    if (out.size() > IE_MAX_DIMS) fail(node, "target rank is too high", NOT_IMPLEMENTED);
    int inferred = -1;
    int64_t known = 1;
    for (size_t i = 0; i < out.size(); ++i) {
        // Without special_zero a zero is kept as a real dimension of size 0. With it, the input's
        // dimension at the same position is copied.
        if (out[i] == 0 && specialZero) {
            if (i >= input.size())
                fail(node, "a zero in the target has no input dimension to copy", PARAMETER_MISMATCH);
            out[i] = input[i];
        }
        if (out[i] == -1) {
            if (inferred >= 0) fail(node, "more than one -1 in the target shape", PARAMETER_MISMATCH);
            inferred = static_cast<int>(i);
            continue;
        }
        if (out[i] < 0) fail(node, "negative dimension in the target shape", PARAMETER_MISMATCH);
        known *= out[i];
        if (known > kMaxElements) fail(node, "target shape is too large", OUT_OF_BOUNDS);
    }
    // Input [2,3,4] holds 24 elements; the target [0,-1] with special_zero becomes [2,-1], known
    // is 2, and the -1 resolves to 12.
    int64_t total = elementCount(input);
    if (inferred >= 0) {
        // known is compared with zero first, since the remainder would otherwise divide by it.
        if (known == 0 || total % known != 0)
            fail(node, "cannot infer -1 for input " + shapeText(input), PARAMETER_MISMATCH);
        out[inferred] = total / known;
    }
    if (elementCount(out) != total)
        fail(node, "target " + shapeText(out) + " does not hold the input " + shapeText(input), PARAMETER_MISMATCH);
    return out;
}

// ---------------------------------------------------------------------------
Shape nodeShape(const Graph& graph, size_t index, const std::vector<Shape>& shapes,
                const std::map<std::string, Shape>& inputShapes) {
    const Node& node = graph.nodes[index];
    Shape out;
    if (node.value) {
        out = node.value->shape;
    } else if (node.op == OpId::Parameter) {
        auto it = inputShapes.find(node.name);
        // An input the caller did not name falls back to the shape declared in the model.
        out = it != inputShapes.end() ? it->second : node.declaredOut;
        if (out.empty() || out.size() > IE_MAX_DIMS) fail(node, "input rank must be 1 to 8", PARAMETER_MISMATCH);
        for (int64_t d : out)
            if (d < 1) fail(node, "input dimensions must be positive, got " + shapeText(out), PARAMETER_MISMATCH);
    } else {
        const OpKind* op = &opKind(node.op);
        if (!op->shape) fail(node, "unsupported operation", NOT_IMPLEMENTED);
        std::vector<Shape> in;
        std::vector<TensorPtr> values;
        // `values` runs parallel to `in` and is null for computed inputs, so a shape rule can read
        // an operand's contents where the operand is constant.
        for (int input : node.inputs) {
            in.push_back(shapes[input]);
            values.push_back(graph.nodes[input].value);
        }
        out = op->shape(node, in, values);
    }
    elementCount(out);
    return out;
}

std::vector<Shape> inferShapes(const Graph& graph, const std::map<std::string, Shape>& inputShapes) {
    std::vector<Shape> shapes(graph.nodes.size());
    // The vector being filled is also the one read: entries from `index` on are still empty
    // shapes.
    for (size_t index = 0; index < graph.nodes.size(); ++index)
        shapes[index] = nodeShape(graph, index, shapes, inputShapes);
    return shapes;
}

}  // namespace engine

#include "inference/graph_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

namespace engine {

namespace {

// Bounds that keep every window arithmetic far from overflow.
constexpr int64_t kMaxWindow = 1 << 16;

[[noreturn]] void fail(const Node& node, const std::string& what, IEStatusCode status = PARAMETER_MISMATCH) {
    throw EngineError(status, describe(node) + ": " + what);
}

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
        fail(node, std::string(what) + " must have rank " + std::to_string(rank) + ", has " + shapeText(shape));
}

void resolvePads(const Node& node, const Shape& input, WindowGeometry& g) {
    std::string autoPad = attribute(node, "auto_pad", "explicit");
    std::vector<int64_t> begin = pairAttribute(node, "pads_begin", 0, 0, kMaxWindow);
    std::vector<int64_t> end = pairAttribute(node, "pads_end", 0, 0, kMaxWindow);
    for (int i = 0; i < 2; ++i) {
        int64_t size = input[2 + i];
        int64_t extent = (g.kernel[i] - 1) * g.dilation[i] + 1;
        if (autoPad == "explicit" || autoPad == "notset" || autoPad.empty()) {
            g.padBegin[i] = begin[i];
            g.padEnd[i] = end[i];
        } else if (autoPad == "valid") {
            g.padBegin[i] = g.padEnd[i] = 0;
        } else if (autoPad == "same_upper" || autoPad == "same_lower") {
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

int64_t normaliseAxis(const Node& node, int64_t axis, size_t rank) {
    int64_t r = static_cast<int64_t>(rank);
    if (axis < -r || axis >= r) fail(node, "axis " + std::to_string(axis) + " is out of range", OUT_OF_BOUNDS);
    return axis < 0 ? axis + r : axis;
}

WindowGeometry convolutionGeometry(const Node& node, const Shape& input, const Shape& weights) {
    requireRank(node, input, 4, "input");
    WindowGeometry g;
    int64_t group = 1, outChannels = 0, groupChannels = 0;
    if (node.type == "GroupConvolution") {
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
    if (group < 1 || outChannels < 1 || groupChannels < 1 || outChannels % group != 0)
        fail(node, "weights " + shapeText(weights) + " do not fit group " + std::to_string(group));
    if (input[1] != groupChannels * group)
        fail(node, "input " + shapeText(input) + " has " + std::to_string(input[1]) + " channels, weights " +
                       shapeText(weights) + " take " + std::to_string(groupChannels * group));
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
        int64_t span = input[2 + i] + g.padBegin[i] + g.padEnd[i] - extent;
        if (span < 0) fail(node, "the window is larger than the padded input " + shapeText(input));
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
    resolvePads(node, input, g);
    bool ceil = attribute(node, "rounding_type", "floor") == "ceil";
    std::string rounding = attribute(node, "rounding_type", "floor");
    if (rounding != "floor" && rounding != "ceil")
        fail(node, "unknown rounding_type \"" + rounding + "\"", NOT_IMPLEMENTED);
    for (int i = 0; i < 2; ++i) {
        if (g.padBegin[i] >= g.kernel[i] || g.padEnd[i] >= g.kernel[i])
            fail(node, "padding must be smaller than the window", OUT_OF_BOUNDS);
        int64_t span = input[2 + i] + g.padBegin[i] + g.padEnd[i] - g.kernel[i];
        if (span < 0) fail(node, "the window is larger than the padded input " + shapeText(input));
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
        int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            fail(node, "shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    elementCount(out);
    return out;
}

Shape reshapeTarget(const Node& node, const Shape& input, const Tensor& target) {
    if (target.shape.size() > 1 || !target.isInteger) fail(node, "the target shape must be a 1-D integer constant");
    bool specialZero =
        attribute(node, "special_zero", "false") == "true" || attribute(node, "special_zero", "false") == "True";
    Shape out(target.integers.begin(), target.integers.end());
    if (out.size() > IE_MAX_DIMS) fail(node, "target rank is too high", NOT_IMPLEMENTED);
    int inferred = -1;
    int64_t known = 1;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == 0 && specialZero) {
            if (i >= input.size()) fail(node, "a zero in the target has no input dimension to copy");
            out[i] = input[i];
        }
        if (out[i] == -1) {
            if (inferred >= 0) fail(node, "more than one -1 in the target shape");
            inferred = static_cast<int>(i);
            continue;
        }
        if (out[i] < 0) fail(node, "negative dimension in the target shape");
        known *= out[i];
        if (known > kMaxElements) fail(node, "target shape is too large", OUT_OF_BOUNDS);
    }
    int64_t total = elementCount(input);
    if (inferred >= 0) {
        if (known == 0 || total % known != 0) fail(node, "cannot infer -1 for input " + shapeText(input));
        out[inferred] = total / known;
    }
    if (elementCount(out) != total)
        fail(node, "target " + shapeText(out) + " does not hold the input " + shapeText(input));
    return out;
}

std::vector<Shape> inferShapes(const Graph& graph, const std::map<std::string, Shape>& inputShapes) {
    std::vector<Shape> shapes(graph.nodes.size());
    for (size_t index = 0; index < graph.nodes.size(); ++index) {
        const Node& node = graph.nodes[index];
        auto in = [&](size_t i) -> const Shape& { return shapes[node.inputs.at(i)]; };
        Shape out;
        const std::string& t = node.type;
        if (node.value) {
            out = node.value->shape;
        } else if (t == "Parameter") {
            auto it = inputShapes.find(node.name);
            out = it != inputShapes.end() ? it->second : node.declaredOut;
            if (out.empty() || out.size() > IE_MAX_DIMS) fail(node, "input rank must be 1 to 8");
            for (int64_t d : out)
                if (d < 1) fail(node, "input dimensions must be positive, got " + shapeText(out));
            elementCount(out);
        } else if (t == "Result" || t == "Convert" || t == "ReLU" || t == "Elu" || t == "Clamp" || t == "Power") {
            out = in(0);
        } else if (t == "FakeQuantize") {
            out = in(0);
            for (size_t i = 1; i < 5; ++i)
                if (broadcastShapes(node, out, in(i)) != out)
                    fail(node, "range " + shapeText(in(i)) + " does not broadcast to " + shapeText(out));
        } else if (t == "Convolution" || t == "GroupConvolution") {
            WindowGeometry g = convolutionGeometry(node, in(0), in(1));
            int64_t oc = t == "GroupConvolution" ? in(1)[0] * in(1)[1] : in(1)[0];
            out = {in(0)[0], oc, g.out[0], g.out[1]};
        } else if (t == "Pooling") {
            WindowGeometry g = poolingGeometry(node, in(0));
            out = {in(0)[0], in(0)[1], g.out[0], g.out[1]};
        } else if (t == "Eltwise") {
            out = in(0);
            for (size_t i = 1; i < node.inputs.size(); ++i) out = broadcastShapes(node, out, in(i));
        } else if (t == "Concat") {
            out = in(0);
            int64_t axis = normaliseAxis(node, integerAttribute(node, "axis", 1), out.size());
            for (size_t i = 1; i < node.inputs.size(); ++i) {
                const Shape& s = in(i);
                if (s.size() != out.size()) fail(node, "inputs differ in rank");
                for (size_t d = 0; d < s.size(); ++d)
                    if (static_cast<int64_t>(d) != axis && s[d] != out[d])
                        fail(node, "input " + shapeText(s) + " does not fit " + shapeText(in(0)));
                out[axis] += s[axis];
            }
        } else if (t == "Reshape") {
            const Node& target = graph.nodes[node.inputs.at(1)];
            if (!target.value) fail(node, "the target shape must be a constant", NOT_IMPLEMENTED);
            out = reshapeTarget(node, in(0), *target.value);
        } else {
            fail(node, "unsupported operation", NOT_IMPLEMENTED);
        }
        elementCount(out);
        shapes[index] = out;
    }
    return shapes;
}

// ---------------------------------------------------------------------------
// Evaluation of constant subgraphs

namespace {

// Where each element of a broadcast result reads one operand: the same
// element, a single value, one value per block of trailing elements (the
// usual per-channel constant), or an index table for anything else.
class Broadcast {
public:
    Broadcast(const Shape& out, const Shape& in) {
        int64_t total = elementCount(out), count = elementCount(in);
        if (count == total && shapeEndsEqual(out, in)) {
            mode = Same;
        } else if (count == 1) {
            mode = Single;
        } else if (leadingOnly(out, in)) {
            mode = Blocks;
            block = total / count;
        } else {
            mode = Table;
            offsets = tableOf(out, in);
        }
    }
    size_t operator()(size_t e) const {
        switch (mode) {
            case Same: return e;
            case Single: return 0;
            case Blocks: return e / static_cast<size_t>(block);
            default: return static_cast<size_t>(offsets[e]);
        }
    }

private:
    enum Mode { Same, Single, Blocks, Table };

    static bool shapeEndsEqual(const Shape& out, const Shape& in) {
        for (size_t k = 0; k < in.size(); ++k)
            if (in[in.size() - 1 - k] != out[out.size() - 1 - k]) return false;
        return true;
    }

    // `in` matches `out` on a leading run of axes and is 1 on all the others.
    static bool leadingOnly(const Shape& out, const Shape& in) {
        size_t offset = out.size() - in.size();
        bool trailing = false;
        for (size_t i = 0; i < out.size(); ++i) {
            int64_t d = i < offset ? 1 : in[i - offset];
            if (i < offset && out[i] != 1) return false;
            if (d == out[i] && !trailing) continue;
            if (d != 1) return false;
            trailing = true;
        }
        return true;
    }

    static std::vector<int64_t> tableOf(const Shape& out, const Shape& in) {
        size_t rank = out.size();
        std::vector<int64_t> strides(rank, 0);
        int64_t stride = 1;
        for (size_t k = 0; k < in.size(); ++k) {
            size_t i = in.size() - 1 - k;
            size_t o = rank - 1 - k;
            strides[o] = in[i] == 1 ? 0 : stride;
            stride *= in[i];
        }
        int64_t total = elementCount(out);
        std::vector<int64_t> table(static_cast<size_t>(total));
        std::vector<int64_t> index(rank, 0);
        int64_t offset = 0;
        for (int64_t e = 0; e < total; ++e) {
            table[static_cast<size_t>(e)] = offset;
            for (size_t k = rank; k-- > 0;) {
                ++index[k];
                offset += strides[k];
                if (index[k] < out[k]) break;
                offset -= strides[k] * index[k];
                index[k] = 0;
            }
        }
        return table;
    }

    Mode mode = Same;
    int64_t block = 1;
    std::vector<int64_t> offsets;
};

std::shared_ptr<Tensor> floatTensor(const Shape& shape) {
    auto t = std::make_shared<Tensor>();
    t->shape = shape;
    t->values.resize(static_cast<size_t>(elementCount(shape)));
    return t;
}

float fakeQuantize(float x, float il, float ih, float ol, float oh, int64_t levels) {
    if (x <= std::min(il, ih)) return ol;
    if (x > std::max(il, ih)) return oh;
    // Same arithmetic as the run-time layer, so folded and computed values agree bit for bit.
    float steps = static_cast<float>(levels - 1);
    return std::nearbyint((x - il) * (steps / (ih - il))) * ((oh - ol) / steps) + ol;
}

float applyBinary(const std::string& op, float a, float b) {
    if (op == "sum") return a + b;
    if (op == "prod") return a * b;
    if (op == "sub") return a - b;
    return std::max(a, b);
}

template <typename T>
float saturate(float v) {
    if (std::isnan(v)) return 0.f;
    double lo = static_cast<double>(std::numeric_limits<T>::lowest());
    double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<float>(static_cast<T>(std::min(std::max(std::trunc(double(v)), lo), hi)));
}

}  // namespace

TensorPtr foldConstant(const Node& node, const std::vector<TensorPtr>& in) {
    const std::string& t = node.type;
    if (t == "Convert") {
        std::string to = attribute(node, "destination_type", "f32");
        auto out = std::make_shared<Tensor>(*in[0]);
        bool integer = to == "i8" || to == "u8" || to == "i32" || to == "i64" || to == "i16" || to == "u16" ||
                       to == "u32" || to == "u64";
        for (float& v : out->values) {
            if (to == "f16")
                v = static_cast<float>(cv::float16_t(v));
            else if (to == "i8")
                v = saturate<int8_t>(v);
            else if (to == "u8")
                v = saturate<uint8_t>(v);
            else if (integer)
                v = saturate<int32_t>(v);
            else if (to != "f32")
                fail(node, "unsupported destination_type \"" + to + "\"", NOT_IMPLEMENTED);
        }
        out->isInteger = integer;
        if (integer && !in[0]->isInteger) {
            out->integers.assign(out->values.begin(), out->values.end());
        } else if (!integer) {
            out->integers.clear();
        }
        return out;
    }
    if (t == "FakeQuantize") {
        int64_t levels = integerAttribute(node, "levels", 0);
        if (levels < 2 || levels > 65536) fail(node, "levels must be 2 to 65536", OUT_OF_BOUNDS);
        Shape shape = in[0]->shape;
        for (size_t i = 1; i < 5; ++i)
            if (broadcastShapes(node, shape, in[i]->shape) != shape)
                fail(node, "range " + shapeText(in[i]->shape) + " does not broadcast to " + shapeText(shape));
        auto out = floatTensor(shape);
        Broadcast b1(shape, in[1]->shape), b2(shape, in[2]->shape), b3(shape, in[3]->shape), b4(shape, in[4]->shape);
        for (size_t e = 0; e < out->values.size(); ++e)
            out->values[e] = fakeQuantize(in[0]->values[e], in[1]->values[b1(e)], in[2]->values[b2(e)],
                                          in[3]->values[b3(e)], in[4]->values[b4(e)], levels);
        return out;
    }
    if (t == "Eltwise") {
        std::string op = attribute(node, "operation", "sum");
        TensorPtr acc = in[0];
        for (size_t i = 1; i < in.size(); ++i) {
            Shape shape = broadcastShapes(node, acc->shape, in[i]->shape);
            auto out = floatTensor(shape);
            Broadcast oa(shape, acc->shape), ob(shape, in[i]->shape);
            for (size_t e = 0; e < out->values.size(); ++e)
                out->values[e] = applyBinary(op, acc->values[oa(e)], in[i]->values[ob(e)]);
            if (acc->isInteger && in[i]->isInteger) {
                out->isInteger = true;
                out->integers.resize(out->values.size());
                for (size_t e = 0; e < out->values.size(); ++e) {
                    int64_t a = acc->integers[oa(e)], b = in[i]->integers[ob(e)];
                    out->integers[e] = op == "sum"    ? a + b
                                       : op == "prod" ? a * b
                                       : op == "sub"  ? a - b
                                                      : std::max(a, b);
                }
            }
            acc = out;
        }
        return acc;
    }
    if (t == "ReLU" || t == "Elu" || t == "Clamp" || t == "Power") {
        auto out = std::make_shared<Tensor>(*in[0]);
        out->isInteger = false;
        out->integers.clear();
        double slope = numberAttribute(node, "negative_slope", 0.0);
        double alpha = numberAttribute(node, "alpha", 1.0);
        double lo = numberAttribute(node, "min", 0.0), hi = numberAttribute(node, "max", 0.0);
        double power = numberAttribute(node, "power", 1.0), scale = numberAttribute(node, "scale", 1.0),
               shift = numberAttribute(node, "shift", 0.0);
        for (float& v : out->values) {
            if (t == "ReLU")
                v = v >= 0.f ? v : static_cast<float>(v * slope);
            else if (t == "Elu")
                v = v >= 0.f ? v : static_cast<float>(alpha * (std::exp(double(v)) - 1.0));
            else if (t == "Clamp")
                v = static_cast<float>(std::min(std::max(double(v), lo), hi));
            else
                v = static_cast<float>(std::pow(shift + scale * v, power));
        }
        return out;
    }
    if (t == "Reshape") {
        auto out = std::make_shared<Tensor>(*in[0]);
        out->shape = reshapeTarget(node, in[0]->shape, *in[1]);
        return out;
    }
    if (t == "Concat") {
        Shape shape = in[0]->shape;
        if (shape.empty()) fail(node, "cannot concatenate scalars");
        int64_t axis = normaliseAxis(node, integerAttribute(node, "axis", 1), shape.size());
        for (size_t i = 1; i < in.size(); ++i) {
            if (in[i]->shape.size() != shape.size()) fail(node, "inputs differ in rank");
            for (size_t d = 0; d < shape.size(); ++d)
                if (static_cast<int64_t>(d) != axis && in[i]->shape[d] != shape[d]) fail(node, "inputs do not fit");
            shape[axis] += in[i]->shape[axis];
        }
        auto out = std::make_shared<Tensor>();
        out->shape = shape;
        out->values.reserve(static_cast<size_t>(elementCount(shape)));
        bool integer = std::all_of(in.begin(), in.end(), [](const TensorPtr& p) { return p->isInteger; });
        out->isInteger = integer;
        int64_t outer = 1, inner = 1;
        for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
        for (size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
        for (int64_t o = 0; o < outer; ++o)
            for (const TensorPtr& p : in) {
                int64_t chunk = p->shape[axis] * inner;
                out->values.insert(out->values.end(), p->values.begin() + o * chunk,
                                   p->values.begin() + (o + 1) * chunk);
                if (integer)
                    out->integers.insert(out->integers.end(), p->integers.begin() + o * chunk,
                                         p->integers.begin() + (o + 1) * chunk);
            }
        return out;
    }
    return nullptr;
}

}  // namespace engine
